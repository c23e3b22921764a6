// The script module "base64": Base64 text of strings, JSON texts of script values, BLK blocks and blobs.
#pragma once

class SqModules;

namespace bindtarsel
{
// Registers the table "base64": encodeString, encodeUrlString, decodeString, decodeUrlString, encodeJson,
// encodeBlk and encodeBlob.
void bind_base64_utils(SqModules *modules);
} // namespace bindtarsel

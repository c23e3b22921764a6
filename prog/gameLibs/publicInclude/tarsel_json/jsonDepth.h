// The nesting bound shared by every converter and writer of script values into JSON forms.
#pragma once

// Containers nested deeper than this (and containers met again inside themselves) are not converted further.
constexpr int TARSEL_JSON_MAX_DEPTH = 1000;

// Deep copies of script values between VMs, and calls of a script function of another VM.
#pragma once

#include <squirrel.h>
#include <util/kor_string.h>

// Copies the value at idx of vm_from onto vm_to; exactly one value is pushed (null or a partial container on
// failure) except when a thread check fails. err (may be null) is emptied at depth 0 and then holds the last
// failure.
bool repush(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, int depth, String *err);
// repush at depth 0.
bool sq_cross_push(HSQUIRRELVM vm_from, SQInteger idx, HSQUIRRELVM vm_to, String *err);
// From a native function of vm_from (slot 2 the path, slots 3.. the arguments): calls the script closure found
// from root in vm_to and copies its result onto vm_from; 1, or the error result raised in vm_from.
SQInteger sq_cross_call(HSQUIRRELVM vm_from, HSQUIRRELVM vm_to, HSQOBJECT root);

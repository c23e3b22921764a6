// Script values to jsoncpp values and back, with blobs in their run form.
#pragma once

#include <sqrat.h>

#include <json/value.h>

// The jsoncpp form of a script value: containers as arrays and objects (non-string keys under their text, reported
// once per container), blobs in the run form, types without a data form as placeholder texts.
Json::Value tarsel_to_jsoncpp(Sqrat::Object value);
// A new script value on vm made from a jsoncpp value; vm's stack top is unchanged.
Sqrat::Object jsoncpp_to_tarsel(HSQUIRRELVM vm, const Json::Value &value);

// The native binding framework: handles of script values, value conversion, bound classes and functions.
#pragma once

#include <sqrat/sqratObject.h>
#include <sqrat/sqratTable.h>
#include <sqrat/sqratArray.h>
#include <sqrat/sqratConst.h>
#include <sqrat/sqratFunction.h>
#include <sqrat/sqratTypes.h>
#include <sqrat/sqratClassType.h>
#include <sqrat/sqratClass.h>

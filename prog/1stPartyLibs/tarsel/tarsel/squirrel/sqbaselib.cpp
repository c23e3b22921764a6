// The base library as the VM needs it so far: the type-method tables of the built-in type classes and the
// base registration. The methods themselves come with the base library.
#include "sqstate.h"
#include "sqtable.h"
#include "sqvm.h"

namespace
{
constexpr SQRegFunction END = {nullptr, nullptr, 0, nullptr, nullptr, false, false};
}

const SQRegFunction SQSharedState::_null_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_integer_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_float_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_bool_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_string_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_closure_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_generator_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_thread_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_class_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_instance_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_weakref_default_delegate_funcz[] = {END};
const SQRegFunction SQSharedState::_userdata_default_delegate_funcz[] = {END};

void sq_base_register(HSQUIRRELVM v)
{
  SQObjectPtr name(v, "SQOBJ_FLAG_IMMUTABLE", -1);
  _table(v->_sharedstate->_consts)->NewSlot(name, SQObjectPtr(SQInteger(SQOBJ_FLAG_IMMUTABLE)));
}

// A module that exports one field.
return {exported = 1}

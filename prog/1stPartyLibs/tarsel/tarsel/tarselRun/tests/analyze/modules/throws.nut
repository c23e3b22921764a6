// A module whose top level throws.
throw "boom"

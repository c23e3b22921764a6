// An inner parameter hides the outer one of the same name.
return function(x) {
  return function(x) { return x }
}

// A top level that throws: the handler's lines, then the start failure.
throw "boom"

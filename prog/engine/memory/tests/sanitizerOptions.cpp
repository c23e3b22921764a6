// The out-of-memory tests ask the heap for more than it can give: under a sanitizer the request must fail with
// null, as the C library's does, instead of ending the process in the sanitizer's own report.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options()
{
  return "allocator_may_return_null=1";
}

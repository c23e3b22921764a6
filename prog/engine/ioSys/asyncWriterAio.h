// The three asynchronous I/O calls of the async writer, behind a table that tests may replace.
#pragma once

#include <aio.h>
#include <sys/types.h>

namespace async_writer_internal
{
struct AioCalls
{
  int (*write)(struct aiocb *cb);
  int (*error)(const struct aiocb *cb);
  ssize_t (*result)(struct aiocb *cb);
};

// Starts as aio_write, aio_error and aio_return.
extern AioCalls aio_calls;
} // namespace async_writer_internal

// Call-stack capture of the calling thread.
#pragma once

// Captures up to `max_size` return addresses into `stack`; writes the end marker (-1) when fewer were taken.
unsigned stackhlp_fill_stack(void **stack, unsigned max_size, int skip_frames);

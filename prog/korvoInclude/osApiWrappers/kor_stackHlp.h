// Call-stack capture of the calling thread and its text.
#pragma once

// Captures up to `max_size` return addresses; writes the end marker (-1) when fewer were taken.
unsigned stackhlp_fill_stack(void **stack, unsigned max_size, int skip_frames);
// Writes the text of a captured stack into `buf`; returns `buf`.
const char *stackhlp_get_call_stack(char *buf, int size, const void *const *stack, unsigned max_size);

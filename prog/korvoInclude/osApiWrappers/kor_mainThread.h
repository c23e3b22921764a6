// The main thread: recorded once at start-up, recognised from any thread.
#pragma once

void init_main_thread_id();
bool is_main_thread();

// Whether a debugger is tracing this process.
#pragma once

bool is_debugger_present();

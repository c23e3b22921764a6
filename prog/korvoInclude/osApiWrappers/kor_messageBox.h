// The modal message box.
#pragma once

// Shows `text` under `caption` with the buttons the low four bits of `type` choose and returns the 1-based position
// of the pressed button in the type's listing:
//   0 (and 7-15) OK; 1 OK, Cancel; 2 Yes, No; 3 Retry, Cancel; 4 Abort, Retry, Ignore; 5 Yes, No, Cancel;
//   6 Cancel, Try, Continue.
// Closing the dialog presses the default button: Cancel, No, Retry, Try or OK. Without a display the text goes to
// standard error and the default button's number is returned. -1 for a null text or caption.
int os_message_box(const char *text, const char *caption, int type);

#pragma once
// Window size changes (SIGWINCH) as a descriptor the menu can wait on beside
// the terminal input, so a resized window is redrawn at once rather than on
// the next key.
namespace halvern::resize_signal {

// Installs the handler on first use; the descriptor becomes readable after
// a resize and stays so until take() is called.
int descriptor();
// Empties the descriptor; whether a resize came since the last call.
bool take();

}  // namespace halvern::resize_signal

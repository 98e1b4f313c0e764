#pragma once
// Reading attachments off the main loop: one reader thread reads the files handed to it, in
// order, and hands each result to the main loop through its inbox (util::ToMainLoop).
//
// The thread starts with the first read and waits for more after; StopReading (quitting)
// cancels the read under way, drops the rest and joins it.
#include <cstdint>
#include <functional>
#include <string>

#include "attach/attachment.h"

namespace attach {

// Runs on the main loop with the attachment, or with the line that says why it was refused.
using FnAttached = std::function<void(ReadResult)>;

// Names a read, to cancel it; 0 names none.
using ReadTicket = uint64_t;

// Any thread: reads the file at path (attach::Read) on the reader thread; done runs on the
// main loop (through the open util::MainLoopInbox; with none open, it waits for StopReading). 0
// when reading has been stopped: done is then dropped unrun. done is only ever run, and let go, on
// the main loop or by CancelRead and StopReading on their caller's thread.
ReadTicket ReadAsync(const std::string& path, FnAttached done);
// The same for bytes in memory (attach::FromBytes), such as a pasted picture.
ReadTicket FromBytesAsync(const std::string& name, std::string bytes, FnAttached done);

// The same for a picture in any format gdk-pixbuf reads, made a PNG first (PictureAsPng).
ReadTicket PictureAsync(const std::string& name, std::string bytes, FnAttached done);

// Any thread: done of that read will not run (it is let go here), and a read under way stops
// at its next step. Nothing for a read that has delivered already.
void CancelRead(ReadTicket ticket);

// Reads handed over and not yet delivered (or cancelled).
size_t ReadsPending();

// Quitting (after the main loop has returned, before the inbox closes): cancels the read
// under way, drops the waiting ones with their callbacks, joins the reader thread; no read is
// taken afterwards. StartReading takes reads again (tests).
void StopReading();
void StartReading();

}  // namespace attach

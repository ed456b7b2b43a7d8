// recording.h - the display server's recording file: every accepted message,
// exactly as it arrived, with its arrival time, so a run can be replayed
// or inspected later. One header for all of it:
//   recording_format.h  the file layout, its constants, header encoding
//   recording_writer.h  appending, repair at open, side files, sync thread
//   recording_reader.h  reading entry by entry, resynchronisation after damage
//   recording_tools.h   converting to version 2, printing
#ifndef ZORV_SERVER_RECORDING_H
#define ZORV_SERVER_RECORDING_H

#include "recording/recording_format.h"
#include "recording/recording_reader.h"
#include "recording/recording_tools.h"
#include "recording/recording_writer.h"

#endif

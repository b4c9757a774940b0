// One directory's open and read as a call, and where it runs: on an I/O thread with the drive's
// bound where the drive may hold a call for good, else the same call on the caller's thread.
#pragma once

#include <memory>

#include "platform/directory.h"
#include "platform/posix/descriptor_budget.h"
#include "platform/posix/entries.h"

namespace trovik::platform {

class DriveHealth;  // platform/io_queue.h

// Opens and reads node into files and subdirectories, and returns its descriptor, holding its
// unit of budget. With drive (one that may hold a call), on an I/O thread, waiting at most the
// drive's bound for each of its requests: a drive that has passed its bound once fails every
// later listing at once, without waiting for a turn or for descriptors. Without, on the calling
// thread, where the entries of a directory that fits the thread's buffer may stay in it
// (inPlace, when given). Throws SystemError as ListDirectory does.
UnitFd ReadListing(const DirectoryNode& node, DriveHealth* drive, DescriptorBudget& budget,
                   DirectoryListing& files, DirectoryListing& subdirectories,
                   EntriesInPlace* inPlace);

// The same listing in steps (PrepareListing): the units and the plan are taken here, the call is
// for an I/O thread to run, and its Take makes the contents with ListedContents.
std::shared_ptr<ListingInFlight> PrepareListingCall(const DirectoryNode& node, DriveHealth& drive,
                                                    DescriptorBudget& budget);

// The contents of node's listing from what its read gave (directory.cpp): the subdirectories'
// nodes, the files (those in inPlace to visitor), and the descriptor kept for the children where
// there are any and a slot is free.
DirectoryContents ListedContents(DirectoryNode& node, UnitFd fd, DirectoryListing& files,
                                 DirectoryListing& names, EntriesInPlace* inPlace,
                                 FileVisitor* visitor);

}  // namespace trovik::platform

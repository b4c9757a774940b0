/*
 * Lists an open directory by asking the system for one buffer of records at a time and sorting
 * each record into files or subdirectories. ReadEntries repeats the request, and AddEntries walks
 * the chain inside each buffer. Failures are recorded in the DriveCall rather than thrown, so the
 * lists may be partly filled and count only if the call has not failed.
 */
#include "platform/win32/entries.h"

#include <string_view>

#include "platform/drive_call.h"

#include <winternl.h>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event,
                                               PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                                               PIO_STATUS_BLOCK ioStatusBlock,
                                               PVOID fileInformation, ULONG length,
                                               FILE_INFORMATION_CLASS fileInformationClass,
                                               BOOLEAN returnSingleEntry, PUNICODE_STRING fileName,
                                               BOOLEAN restartScan);

namespace trovik::platform {

namespace {

constexpr NTSTATUS kStatusPending = 0x00000103;
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
// A 255-character name makes a record of 68 + 510 = 578 bytes, so several fit in one request.
constexpr ULONG kBufferBytes = 4096;

bool IsDotOrDotDot(std::wstring_view name) { return name == L"." || name == L".."; }

}  // namespace

bool AddEntries(const unsigned char* buffer, DirectoryListing& files,
                DirectoryListing& subdirectories) {
  for (ULONG offset = 0;;) {
    const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(buffer + offset);
    // FileNameLength counts bytes and the name has no terminator: 10 bytes make a view of 5
    // characters.
    std::wstring_view name(entry.FileName, entry.FileNameLength / sizeof(WCHAR));
    if (files.Size() + subdirectories.Size() >= kMostEntries || !files.Fits(name) ||
        !subdirectories.Fits(name)) {
      return false;
    }
    if (!IsDotOrDotDot(name)) {
      if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        files.Add(name, false);
      } else {
        subdirectories.Add(name, (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
      }
    }
    // The offset is relative to this record, and 0 marks the last one.
    if (entry.NextEntryOffset == 0) return true;
    offset += entry.NextEntryOffset;
  }
}

void ReadEntries(HANDLE directory, DirectoryListing& files, DirectoryListing& subdirectories,
                 DriveCall& call) {
  // FILE_FULL_DIR_INFORMATION holds 64-bit fields.
  alignas(8) unsigned char buffer[kBufferBytes];
  for (;;) {
    // With restartScan FALSE, each request goes on where the previous one on this handle stopped.
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &io, buffer, kBufferBytes,
                             FileFullDirectoryInformation, FALSE, nullptr, FALSE);
    if (status == kStatusPending) {
      // The handle is synchronous, so this is not expected; wait rather than read too early.
      WaitForSingleObject(directory, INFINITE);
      status = io.Status;
    }
    call.Answered();
    // Both end codes are negative as NTSTATUS, so they must be tested before the failure check
    // below.
    if (status == kStatusNoMoreFiles || status == kStatusNoSuchFile) return;
    if (status < 0) return call.Fail(RtlNtStatusToDosError(status), "cannot read directory ");
    // Without bytes returned, the buffer holds no record to parse.
    if (io.Information == 0) return;
    if (!AddEntries(buffer, files, subdirectories)) {
      return call.Fail(ERROR_NOT_ENOUGH_MEMORY, "too many entries in ");
    }
  }
}

}  // namespace trovik::platform

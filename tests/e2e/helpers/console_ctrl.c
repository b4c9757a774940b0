// A Windows program that presses Ctrl+C or Ctrl+Break for a program it runs in its own console,
// once the console shows a given text, and then tells what the key left behind; or lets the
// program run to its end and tells in which attributes it wrote its text:
//
//   console_ctrl ATTRIBUTES EVENT TEXT COMMAND-LINE
//   console_ctrl idle
//
// ATTRIBUTES (hex, "F0" for black on white) are set on the console first; EVENT is c, break or
// none. Once the program has ended, one line "status=XXXXXXXX attributes=XX" gives its exit
// status and the console's attributes, and "after-the-run" follows in those attributes. With
// none, no key is pressed and the line goes on with " cells=XX*N,YY*M...": the attributes of the
// cells that are not blank, from where TEXT first shows to the cursor, each run of equal ones as
// attribute and length ("cells=" alone when TEXT is not shown). "idle" shows "idle" and sleeps
// with no handler of its own: as a program that a key ends by default.
//
// Ctrl+C goes to every process of the console (GenerateConsoleCtrlEvent), as the key does.
// Ctrl+Break goes as Windows delivers any console key: a thread started in the program at the
// system's CtrlRoutine; Wine does not pass Ctrl+Break through GenerateConsoleCtrlEvent.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static BOOL WINAPI Survive(DWORD event) {
  (void)event;
  return TRUE;
}

static void Say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, NULL);
}

// Where text first shows in the console's whole buffer, as a cell index; -1 if nowhere.
static long Find(HANDLE out, const wchar_t* text) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return -1;
  DWORD size = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y;
  wchar_t* buffer = malloc((size + 1) * sizeof(wchar_t));
  COORD origin = {0, 0};
  DWORD read = 0;
  long found = -1;
  if (buffer != NULL && ReadConsoleOutputCharacterW(out, buffer, size, origin, &read)) {
    buffer[read] = 0;
    const wchar_t* at = wcsstr(buffer, text);
    if (at != NULL) found = (long)(at - buffer);
  }
  free(buffer);
  return found;
}

static int Shows(HANDLE out, const wchar_t* text) { return Find(out, text) >= 0; }

// Appends to report, of room bytes, " cells=" and the runs of attributes of the cells that are
// not blank, from where text first shows to the cursor.
static void AppendCells(HANDLE out, const wchar_t* text, char* report, size_t room) {
  size_t used = strlen(report);
  used += (size_t)snprintf(report + used, room - used, " cells=");
  CONSOLE_SCREEN_BUFFER_INFO info;
  long start = Find(out, text);
  if (start < 0 || !GetConsoleScreenBufferInfo(out, &info)) return;
  long end = (long)info.dwCursorPosition.Y * info.dwSize.X + info.dwCursorPosition.X;
  if (end <= start) return;
  DWORD length = (DWORD)(end - start), read = 0;
  COORD from = {(SHORT)(start % info.dwSize.X), (SHORT)(start / info.dwSize.X)};
  wchar_t* characters = malloc(length * sizeof(wchar_t));
  WORD* attributes = malloc(length * sizeof(WORD));
  if (characters != NULL && attributes != NULL &&
      ReadConsoleOutputCharacterW(out, characters, length, from, &read) && read == length &&
      ReadConsoleOutputAttribute(out, attributes, length, from, &read) && read == length) {
    const char* separator = "";
    WORD last = 0;
    unsigned long count = 0;
    for (DWORD i = 0; i <= length; ++i) {
      if (i < length && (characters[i] == L' ' || characters[i] == 0)) continue;
      if (count > 0 && (i == length || attributes[i] != last) && used < room) {
        used += (size_t)snprintf(report + used, room - used, "%s%02X*%lu", separator,
                                 (unsigned)last, count);
        separator = ",";
        count = 0;
      }
      if (i < length) {
        last = attributes[i];
        ++count;
      }
    }
  }
  free(characters);
  free(attributes);
}

static int Raise(DWORD event, HANDLE process) {
  if (event == CTRL_C_EVENT) return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FARPROC routine = GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine");
  if (routine == NULL) {
    routine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
  }
  if (routine == NULL) return 0;
  LPTHREAD_START_ROUTINE start = (LPTHREAD_START_ROUTINE)(void (*)(void))routine;
  HANDLE thread = CreateRemoteThread(process, NULL, 0, start, (void*)(ULONG_PTR)event, 0, NULL);
  if (thread == NULL) return 0;
  CloseHandle(thread);
  return 1;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && wcscmp(argv[1], L"idle") == 0) {
    Say("idle\r\n");
    Sleep(INFINITE);
  }
  if (argc != 5) {
    fprintf(stderr, "usage: console_ctrl ATTRIBUTES c|break|none TEXT COMMAND-LINE\n");
    return 2;
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  int press = wcscmp(argv[2], L"none") != 0;
  DWORD event = wcscmp(argv[2], L"break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
  SetConsoleCtrlHandler(Survive, TRUE);
  if (!SetConsoleTextAttribute(out, (WORD)wcstoul(argv[1], NULL, 16))) return 3;
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  if (!CreateProcessW(NULL, argv[4], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) return 4;
  if (press) {
    while (!Shows(out, argv[3])) {
      if (WaitForSingleObject(child.hProcess, 5) == WAIT_OBJECT_0) break;
    }
    if (!Raise(event, child.hProcess)) return 5;
  }
  if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) return 6;
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return 7;
  char report[512];
  snprintf(report, sizeof report, "\r\nstatus=%08lX attributes=%02X", status,
           (unsigned)info.wAttributes);
  if (!press) AppendCells(out, argv[3], report, sizeof report - 2);
  strcat(report, "\r\n");
  Say(report);
  Say("after-the-run\r\n");
  return 0;
}

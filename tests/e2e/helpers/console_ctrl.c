// A Windows program that presses Ctrl+C or Ctrl+Break for a program it runs in its own console,
// once the console shows a given text, and then tells what the key left behind:
//
//   console_ctrl ATTRIBUTES EVENT TEXT COMMAND-LINE
//   console_ctrl idle
//
// ATTRIBUTES (hex, "F0" for black on white) are set on the console first; EVENT is c or break.
// Once the program has ended, one line "status=XXXXXXXX attributes=XX" gives its exit status and
// the console's attributes, and "after-the-run" follows in those attributes. "idle" shows
// "idle" and sleeps with no handler of its own: as a program that a key ends by default.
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

// Whether the console's whole buffer holds text.
static int Shows(HANDLE out, const wchar_t* text) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return 0;
  DWORD size = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y;
  wchar_t* buffer = malloc((size + 1) * sizeof(wchar_t));
  COORD origin = {0, 0};
  DWORD read = 0;
  int found = 0;
  if (buffer != NULL && ReadConsoleOutputCharacterW(out, buffer, size, origin, &read)) {
    buffer[read] = 0;
    found = wcsstr(buffer, text) != NULL;
  }
  free(buffer);
  return found;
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
    fprintf(stderr, "usage: console_ctrl ATTRIBUTES c|break TEXT COMMAND-LINE\n");
    return 2;
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD event = wcscmp(argv[2], L"break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
  SetConsoleCtrlHandler(Survive, TRUE);
  if (!SetConsoleTextAttribute(out, (WORD)wcstoul(argv[1], NULL, 16))) return 3;
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  if (!CreateProcessW(NULL, argv[4], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) return 4;
  while (!Shows(out, argv[3])) {
    if (WaitForSingleObject(child.hProcess, 5) == WAIT_OBJECT_0) break;
  }
  if (!Raise(event, child.hProcess)) return 5;
  if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) return 6;
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return 7;
  char report[64];
  snprintf(report, sizeof report, "\r\nstatus=%08lX attributes=%02X\r\n", status,
           (unsigned)info.wAttributes);
  Say(report);
  Say("after-the-run\r\n");
  return 0;
}

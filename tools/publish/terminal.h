#pragma once

// Whether standard output goes to a terminal, where a progress bar can
// redraw itself; elsewhere progress is written as plain lines.
bool stdoutIsTerminal();

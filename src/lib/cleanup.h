// lib: the clean-up hooks of the main window. When the main window's page
// starts loading (a reload or any other navigation, the first load too) or
// the main window is destroyed, the work the page started is ended: the MCP
// broker, AI requests and the in-memory AI profile, market queries,
// user-data requests and pending AI result files. Realtime subscriptions,
// the history incarnation counter, the enabled providers and the workspace
// state are left alone.
// Thread-safety: the hooks run on the main thread; each step takes only its
// own state's locks, one after the other.
#pragma once

#include <string_view>

#include "host/host.h"

namespace corvane_zozi_lib::lib {

enum class PageLoadPhase { started, finished };
enum class WindowEventKind { close_requested, destroyed, other };

// Acts only for the label "main" and the started phase.
void on_page_load(host::AppHandle& app, std::string_view label, PageLoadPhase phase);

// Acts only for the label "main" and the destroyed event (a close request
// alone does nothing; its destruction follows).
void on_window_event(host::AppHandle& app, std::string_view label, WindowEventKind event);

// The clean-up itself. A state missing from the registry stops the process
// with "state() called before manage() for <full type name>" (after the
// steps before it have run).
void clean_up_page_work(host::StateRegistry& states);

}  // namespace corvane_zozi_lib::lib

// The handler tables as the client library reads them, and the user data their handlers take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/handlers.hpp"
#include "main/listeners.hpp"
#include "main/state.hpp"

namespace {

// Checks two things the client library relies on: that the listener tables have no empty slot, and
// that handlers given bad user data end the process with a message. Each check is a parameterised
// test fed from an array of cases. The listener cases keep a table's address and byte size with
// its type erased, so one test body can walk tables of different struct types. The user data cases
// hold small functions that call one handler directly, without a server connection.
struct ListenerTable {
  const char* name;
  const void* table;
  std::size_t bytes;
  std::size_t slots;  // events of the interface as the installed descriptions give it
};

// Takes the table by reference because sizeof needs its real type and the stored address must be
// that of the table itself, not of a copy.
template <typename Table>
ListenerTable listenerTable(const char* name, const Table& table, std::size_t slots) {
  return {name, &table, sizeof table, slots};
}

// GoogleTest finds this overload by argument type and prints the name in place of a raw byte dump.
void PrintTo(const ListenerTable& t, std::ostream* os) { *os << t.name; }

const ListenerTable LISTENER_TABLES[] = {
    listenerTable("registry_listener", registry_listener, 2),
    listenerTable("wl_seat_listener", wl_seat_listener, 2),
    listenerTable("xdg_wm_base_listener", xdg_wm_base_listener, 1),
    listenerTable("xdg_surface_listener", xdg_surface_listener, 1),
    listenerTable("xdg_toplevel_listener", xdg_toplevel_listener, 4),
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
    listenerTable("wl_pointer_listener", wl_pointer_listener, 11),
#else
    listenerTable("wl_pointer_listener", wl_pointer_listener, 10),
#endif
};

class ListenerTables : public testing::TestWithParam<ListenerTable> {};

// The library calls a slot for every event of the bound version; a null one would be a call
// through null.
TEST_P(ListenerTables, HoldAHandlerInEverySlot) {
  const ListenerTable& t = GetParam();
  // Must stop the test on a mismatch, since the copy below writes t.bytes into room for t.slots
  // pointers. With 8-byte pointers, 4 slots must give 32 bytes.
  ASSERT_EQ(t.bytes, t.slots * sizeof(void (*)()));
  // The slots have differing signatures, so their bytes are copied into one generic pointer type,
  // which is only compared with null and never called.
  std::vector<void (*)()> entries(t.slots);
  std::memcpy(entries.data(), t.table, t.bytes);
  for (std::size_t i = 0; i < t.slots; ++i) EXPECT_NE(entries[i], nullptr) << "slot " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Table, ListenerTables, testing::ValuesIn(LISTENER_TABLES),
                         [](const auto& p) { return std::string(p.param.name); });

// The handlers that keep state take their user data as the state record; anything else stops the
// program with a diagnostic.
struct UserDataCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*call)();
  const char* diagnostic;
};

void PrintTo(const UserDataCase& c, std::ostream* os) { *os << c.name; }

const char* const NULL_DATA = "fatal: listener user data is null";

const UserDataCase USER_DATA_CASES[] = {
    // registry.cpp
    {"registry_handle_global", [] { registry_handle_global(nullptr, nullptr, 1, "wl_output", 1); }, NULL_DATA},
    {"wlSeatHandleCapabilities", [] { wlSeatHandleCapabilities(nullptr, nullptr, 0); }, NULL_DATA},
    // window.cpp
    {"xdg_toplevel_handle_configure", [] { xdg_toplevel_handle_configure(nullptr, nullptr, 1, 1, nullptr); },
     NULL_DATA},
    {"xdg_toplevel_handle_close", [] { xdg_toplevel_handle_close(nullptr, nullptr); }, NULL_DATA},
    {"xdg_surface_handle_configure", [] { xdg_surface_handle_configure(nullptr, nullptr, 1); }, NULL_DATA},
    // pointer.cpp
    {"wlPointerHandleEnter", [] { wlPointerHandleEnter(nullptr, nullptr, 1, nullptr, 0, 0); }, NULL_DATA},
    {"wlPointerHandleLeave", [] { wlPointerHandleLeave(nullptr, nullptr, 1, nullptr); }, NULL_DATA},
    {"wlPointerHandleMotion", [] { wlPointerHandleMotion(nullptr, nullptr, 1, 0, 0); }, NULL_DATA},
    {"wlPointerHandleButton", [] { wlPointerHandleButton(nullptr, nullptr, 1, 1, 0x110, 1); }, NULL_DATA},
    {"wlPointerHandleAxis", [] { wlPointerHandleAxis(nullptr, nullptr, 1, 0, 0); }, NULL_DATA},
    {"wlPointerHandleFrame", [] { wlPointerHandleFrame(nullptr, nullptr); }, NULL_DATA},
    {"wlPointerHandleFrameMisaligned",
     [] {
       // One byte past an 8-aligned start is an odd, non-null address, so the null check cannot
       // answer for it. The 8 spare bytes keep a whole state record at that address inside the
       // array.
       alignas(8) unsigned char storage[sizeof(WaylandState) + 8] = {};
       wlPointerHandleFrame(storage + 1, nullptr);
     },
     "fatal: listener user data is misaligned"},
};

class HandlersDeathTest : public testing::TestWithParam<UserDataCase> {};

TEST_P(HandlersDeathTest, StopOnUserDataThatIsNotTheState) {
  // The call runs in a child process, so its end leaves the other cases running. The diagnostic is
  // matched as a pattern against the child's standard error.
  EXPECT_DEATH(GetParam().call(), GetParam().diagnostic);
}

INSTANTIATE_TEST_SUITE_P(Table, HandlersDeathTest, testing::ValuesIn(USER_DATA_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

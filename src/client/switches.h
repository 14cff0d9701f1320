// The process-wide diagnostic switches: tail tracing (QV_TAIL_TRACE), apply
// statistics (QV_APPLY_STATS), the delivery-drop test hook
// (QV_TEST_DROP_DELIVERY) and the ledger check (QV_TEST_CHECK_LEDGER, read
// by the clients constructed after it is set). Every client construction reads the environment
// again, so the latest construction's values hold for every client.
// Atomics: any thread may read them while a construction rewrites them.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/log.h"

namespace qv::client {

// Reads the four variables and overwrites the switches.
void readSwitches();

bool traceEnabled();
bool applyStatsEnabled();
bool ledgerCheckEnabled();
uint64_t testDropEvery();

// "trace: " and the formatted text as an info line, only while tracing is on.
void tr(std::string_view format, std::initializer_list<log::Arg> args = {});

// The delivery-drop hook, once per delivery examined: true when this one is
// to be discarded (the counter runs for the whole process, never reset).
bool testDropDelivery();

// The unsigned decimal value of a switch; 0 when empty, signed, not a number
// or too large.
uint64_t parseSwitchCount(const char* text);

}  // namespace qv::client

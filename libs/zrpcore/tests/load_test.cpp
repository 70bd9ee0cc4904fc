// Binding ZrpCore to the engine (once per process) and loading services.
// The first test must run before anything binds the core; every later test
// binds it through the stand-in engine at trace level 1.
#include "support.h"

#include <cstring>
#include <deque>
#include <string>

namespace {

using standin::Engine;
using standin::EngineSession;

// Drives the load path with stub services and checks what an entry point is handed, which
// descriptors are refused and which sessions learn of a load. A test calls planService to queue a
// plan, may spoil a field through gPlan, then passes planLoad to ZrpLoadService; planLoad records
// what it was given in that same plan and answers from it. The stubs do no work: they fill the
// callback table, so that a descriptor is complete until a test breaks it. Plans are never
// removed, and the tests load under different names.
ZrpStatus ok(ZrpSession*) { return ZRP_STATUS_SUCCESS; }
ZrpStatus okClosed(ZrpSession*, ZrpChannel*, uint32_t, uint16_t, uint8_t*, uint16_t*) {
  return ZRP_STATUS_SUCCESS;
}
ZrpStatus okData(ZrpSession*, ZrpChannel*, ZrpBuffer*) { return ZRP_STATUS_SUCCESS; }
ZrpStatus okOpenRequest(ZrpSession*, ZrpChannel*, uint16_t, uint16_t, const uint8_t*, uint32_t*,
                        uint16_t*, uint16_t*, uint8_t**) {
  return ZRP_STATUS_SUCCESS;
}
ZrpStatus okOpenResponse(ZrpSession*, ZrpChannel*, uint32_t, uint16_t, uint16_t, const uint8_t*) {
  return ZRP_STATUS_SUCCESS;
}
// Unlike the other stubs it writes through a pointer: the caller gets a defined length of 0
// instead of whatever the variable held.
ZrpStatus okGet(ZrpSession*, uint16_t* size, uint8_t*) {
  *size = 0;
  return ZRP_STATUS_SUCCESS;
}
ZrpStatus okSet(ZrpSession*, uint16_t, const uint8_t*) { return ZRP_STATUS_SUCCESS; }

// The initializer is positional: the size word, then thirteen slots in declaration order, with
// okGet in slot 5 and okSet in slot 13. The table is returned by value, so a test that nulls a
// slot changes just its own plan.
ZrpServiceCallbackTable fullTable() {
  return {ZRP_SERVICE_CALLBACK_TABLE_SIZE,
          okClosed,
          okData,
          okOpenRequest,
          okOpenResponse,
          okGet,
          ok,
          ok,
          ok,
          ok,
          ok,
          ok,
          ok,
          okSet};
}

// What the next load entry point returns, and what it saw.
struct LoadPlan {
  ZrpStatus status = ZRP_STATUS_SUCCESS;
  bool giveDescriptor = true;
  ZrpServiceDescriptor descriptor = {};
  // Lives inside the plan because planService points the descriptor at it; the two must last
  // equally long.
  ZrpServiceCallbackTable table = fullTable();
  // The seen members are copies made inside the entry point, so a test can compare them after
  // ZrpLoadService has returned.
  ZrpServiceLoadBlock seen = {};
  ZrpChannelTable seenChannels = {};
  ZrpServiceSupportTable seenSupport = {};
  ZrpLoadedService* seenHandle = nullptr;
};
// Every plan stays alive: a loaded service's descriptor and table must.
std::deque<LoadPlan>& plans() {
  // A deque rather than a vector: emplace_back leaves existing elements in place, so descriptor
  // and table addresses handed out by earlier plans stay valid.
  static std::deque<LoadPlan> all;
  return all;
}
// Evaluated anew at each use, so it names the newest plan. A planService call has to come first,
// since back() on an empty deque is undefined.
#define gPlan (plans().back())
// Its address is what counts: the tests compare the pointer that comes back and never read the
// value.
int gEngineEntry = 0;

// Records the block before answering, so a plan that fails still shows what it saw. The descriptor
// is filled in whatever the status, which lets a case pair a usable descriptor with an error code.
ZrpStatus planLoad(ZrpLoadedService* handle, ZrpServiceLoadBlock* block,
                   ZrpServiceDescriptor** descriptor) {
  gPlan.seenHandle = handle;
  gPlan.seen = *block;
  gPlan.seenChannels = *block->channelTable;
  gPlan.seenSupport = *block->supportTable;
  *descriptor = gPlan.giveDescriptor ? &gPlan.descriptor : nullptr;
  return gPlan.status;
}

// Stores the name pointer without copying the characters, so callers pass a literal or a static
// string. The fresh plan has a full table, so nothing an earlier case spoiled carries over.
void planService(const char* name) {
  plans().emplace_back();
  gPlan.descriptor = {name, &gPlan.table, &gEngineEntry};
}

// A refused call must leave the core unbound, or the next one would meet ZRP_STATUS_INVALID_STATE
// as the last call here does. That fixes the order: bad blocks, then the engine's own binding,
// then a second attempt.
TEST(ZrpLoadTest, BindingRefusesBadBlocksThenBindsExactlyOnce) {
  ce::testing::TempDevice device;
  static ZrpUserProgramTable table = Engine::makeTable();
  ZrpSessionTable* sessions = nullptr;

  struct Case {
    const char* name;
    int nullWord;  // engine word set to null (0 none)
    uint16_t traceLevel;
  };
  constexpr Case kCases[] = {
      {"trace level 4", 0, 4}, {"word 1 null", 1, 1},   {"word 4 null", 4, 1},
      {"word 5 null", 5, 1},   {"word 6 null", 6, 1},   {"word 10 null", 10, 1},
      {"word 13 null", 13, 1}, {"word 14 null", 14, 1}, {"word 15 null", 15, 1},
  };
  for (const Case& c : kCases) {
    // A new copy for each row, so one nulled word does not stay null in the rows after it.
    ZrpUserProgramTable copy = table;
    if (c.nullWord != 0) {
      // Slots are pointer-sized and follow the size word in order.
      void** words = reinterpret_cast<void**>(reinterpret_cast<char*>(&copy) +
                                              offsetof(ZrpUserProgramTable, UPStopTimer));
      // Words are numbered from 1 after the size word, so word 4 is words[3].
      words[c.nullWord - 1] = nullptr;
    }
    ZrpCoreLoadBlock block = {c.traceLevel, &copy};
    EXPECT_EQ(ZrpCoreLoad(&block, &sessions), ZRP_STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(sessions, nullptr) << c.name;
  }
  EXPECT_EQ(ZrpCoreLoad(nullptr, &sessions), ZRP_STATUS_INVALID_PARAMETER);
  ZrpCoreLoadBlock noTable = {1, nullptr};
  EXPECT_EQ(ZrpCoreLoad(&noTable, &sessions), ZRP_STATUS_INVALID_PARAMETER);

  // Still unbound: the engine binds it now, at trace level 1.
  Engine::setTraceLevel(1);
  Engine& engine = Engine::get();
  EXPECT_TRUE(engine.hasTrace("ZRPCore: Tracing Initialized.\n"));
  EXPECT_EQ(engine.core().size, ZRP_SESSION_TABLE_SIZE);
  // Ties the constant to the layout: with 8-byte pointers it is 8 + 12 * 8 = 104 bytes.
  EXPECT_EQ(engine.core().size, 8u + 12u * sizeof(void*));

  // A valid level and a full table, so being bound already is what must cause the refusal.
  ZrpCoreLoadBlock again = {1, &table};
  EXPECT_EQ(ZrpCoreLoad(&again, &sessions), ZRP_STATUS_INVALID_STATE);
}

class ZrpLoadServiceTest : public zrptest::ZrpTest {
 protected:
  // Runs before the suite's first test, so the level is also set when the binding test above is
  // filtered out.
  static void SetUpTestSuite() { Engine::setTraceLevel(1); }
};

TEST_F(ZrpLoadServiceTest, TheLoadBlockCarriesTheTablesAndTheEngineWords) {
  planService("Load.Tables");
  ZrpLoadedService* handle = nullptr;
  void* engineEntry = nullptr;
  ASSERT_EQ(core().ZrpLoadService(planLoad, &handle, &engineEntry), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(handle, gPlan.seenHandle);
  EXPECT_EQ(engineEntry, &gEngineEntry);
  EXPECT_EQ(gPlan.seen.traceLevel, 1);
  EXPECT_EQ(gPlan.seenChannels.size, ZRP_CHANNEL_TABLE_SIZE);
  // With 8-byte pointers this is 8 + 6 * 8 = 56 bytes, and the support table below comes to 8 + 3
  // * 8 = 32.
  EXPECT_EQ(gPlan.seenChannels.size, 8u + 6u * sizeof(void*));
  EXPECT_EQ(gPlan.seenSupport.size, ZRP_SERVICE_SUPPORT_TABLE_SIZE);
  EXPECT_EQ(gPlan.seenSupport.size, 8u + 3u * sizeof(void*));
  // The support entries must be the engine's own function pointers, passed on without a wrapper.
  EXPECT_EQ(gPlan.seenSupport.UPTrace, engine.table().UPTrace);
  EXPECT_EQ(gPlan.seenSupport.UPServiceSupport, engine.table().UPServiceSupport);
  EXPECT_EQ(gPlan.seenSupport.UPFreeBuffer, engine.table().UPFreeBuffer);
  EXPECT_NE(gPlan.seenChannels.ZrpGetServiceSessionHandle, nullptr);
  EXPECT_TRUE(engine.hasTrace("Loaded service: Load.Tables."));
  // At trace level 1 no entry or exit lines are written.
  EXPECT_FALSE(engine.hasTrace("ZrpLoadService entered."));
}

// Each row breaks one thing and leaves the rest valid, so the status tells which check fired.
TEST_F(ZrpLoadServiceTest, UnusableDescriptorsAreRefusedAndNothingIsKept) {
  struct Case {
    const char* name;
    ZrpStatus entryStatus;
    bool descriptor;
    bool nullName;
    bool nullTable;
    // 0 keeps the size that fullTable set; another value replaces it.
    uint32_t size;
    int nullSlot;  // 0 none
    bool nullEngineEntry;
    bool nullEngineOut;
    ZrpStatus expected;
  };
  // In the first row the entry point's own status must come back unchanged, although a good
  // descriptor came with it. The row with - 8 is short by one slot where pointers take 8 bytes.
  constexpr Case kCases[] = {
      {"entry point fails", ZRP_STATUS_INVALID_STATE, true, false, false, 0, 0, false, false,
       ZRP_STATUS_INVALID_STATE},
      {"no descriptor", ZRP_STATUS_SUCCESS, false, false, false, 0, 0, false, false,
       ZRP_STATUS_BAD_SERVICE_DESCRIPTOR},
      {"no name", ZRP_STATUS_SUCCESS, true, true, false, 0, 0, false, false,
       ZRP_STATUS_BAD_SERVICE_DESCRIPTOR},
      {"no callback table", ZRP_STATUS_SUCCESS, true, false, true, 0, 0, false, false,
       ZRP_STATUS_BAD_SERVICE_DESCRIPTOR},
      {"table size 52", ZRP_STATUS_SUCCESS, true, false, false, 52, 0, false, false,
       ZRP_STATUS_SIZE_MISMATCH},
      {"table size one slot short", ZRP_STATUS_SUCCESS, true, false, false,
       ZRP_SERVICE_CALLBACK_TABLE_SIZE - 8, 0, false, false, ZRP_STATUS_SIZE_MISMATCH},
      {"slot 13 null", ZRP_STATUS_SUCCESS, true, false, false, 0, 13, false, false,
       ZRP_STATUS_BAD_SERVICE_DESCRIPTOR},
      {"slot 1 null", ZRP_STATUS_SUCCESS, true, false, false, 0, 1, false, false,
       ZRP_STATUS_BAD_SERVICE_DESCRIPTOR},
      {"slot 10 null", ZRP_STATUS_SUCCESS, true, false, false, 0, 10, false, false,
       ZRP_STATUS_BAD_SERVICE_DESCRIPTOR},
      {"no engine entry", ZRP_STATUS_SUCCESS, true, false, false, 0, 0, true, false,
       ZRP_STATUS_INVALID_PARAMETER},
      {"no place for the engine entry", ZRP_STATUS_SUCCESS, true, false, false, 0, 0, false, true,
       ZRP_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    planService("Load.Refused");
    gPlan.status = c.entryStatus;
    gPlan.giveDescriptor = c.descriptor;
    if (c.nullName) gPlan.descriptor.name = nullptr;
    if (c.nullTable) gPlan.descriptor.callbacks = nullptr;
    if (c.size != 0) gPlan.table.size = c.size;
    if (c.nullSlot != 0) {
      void** slots =
          reinterpret_cast<void**>(reinterpret_cast<char*>(&gPlan.table) +
                                   offsetof(ZrpServiceCallbackTable, ServiceChannelClosed));
      // Slot 13 is slots[12], the last one, so a check that stops early would miss it.
      slots[c.nullSlot - 1] = nullptr;
    }
    if (c.nullEngineEntry) gPlan.descriptor.engineEntry = nullptr;
    // A marker that is never dereferenced. Unlike null, it shows whether a refused load wrote to
    // the out handle, even just to clear it.
    ZrpLoadedService* handle = reinterpret_cast<ZrpLoadedService*>(0x1);
    void* engineEntry = nullptr;
    EXPECT_EQ(core().ZrpLoadService(planLoad, &handle, c.nullEngineOut ? nullptr : &engineEntry),
              c.expected)
        << c.name;
    EXPECT_EQ(handle, reinterpret_cast<ZrpLoadedService*>(0x1))
        << c.name << ": the out handle is left alone";
  }
  EXPECT_TRUE(engine.hasTrace("The entry point for the loaded service returned an error."));
  EXPECT_TRUE(
      engine.hasTrace("The entry point for the loaded service returned an invalid parameter."));
  // None of them was kept: the name can still be loaded.
  planService("Load.Refused");
  // Had a refused load registered the name, this one would fail with
  // ZRP_STATUS_SERVICE_ALREADY_LOADED.
  ZrpLoadedService* handle = nullptr;
  void* engineEntry = nullptr;
  EXPECT_EQ(core().ZrpLoadService(planLoad, &handle, &engineEntry), ZRP_STATUS_SUCCESS);
  EXPECT_EQ(core().ZrpLoadService(nullptr, &handle, &engineEntry), ZRP_STATUS_INVALID_PARAMETER);
  // The name is loaded by now, yet the null out handle is what must be reported, ahead of the
  // duplicate.
  EXPECT_EQ(core().ZrpLoadService(planLoad, nullptr, &engineEntry), ZRP_STATUS_INVALID_PARAMETER);
}

TEST_F(ZrpLoadServiceTest, OptionalSlotsAndTheSixteenBitSizeAreAccepted) {
  planService("Load.Optional");
  gPlan.table.ServiceSessionResumed = nullptr;
  gPlan.table.ServiceSessionSuspended = nullptr;
  // Bit 16 is set on top of the right size, so a comparison of all 32 bits would end in
  // ZRP_STATUS_SIZE_MISMATCH.
  gPlan.table.size = 0x10000u | ZRP_SERVICE_CALLBACK_TABLE_SIZE;  // only the low 16 bits count
  ZrpLoadedService* handle = nullptr;
  void* engineEntry = nullptr;
  EXPECT_EQ(core().ZrpLoadService(planLoad, &handle, &engineEntry), ZRP_STATUS_SUCCESS);
}

TEST_F(ZrpLoadServiceTest, ANameDifferingOnlyInCaseIsAlreadyLoaded) {
  ZrpLoadedService* handle = nullptr;
  void* engineEntry = nullptr;
  // Clashes with the loaded service Test.Alpha; the trace must repeat the spelling that was asked
  // for.
  planService("TEST.ALPHA");
  EXPECT_EQ(core().ZrpLoadService(planLoad, &handle, &engineEntry),
            ZRP_STATUS_SERVICE_ALREADY_LOADED);
  EXPECT_TRUE(engine.hasTrace("The service TEST.ALPHA has already been loaded."));
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ZrpLoadServiceTest, OnlySessionsCreatedAfterALoadKnowTheService) {
  EngineSession& before = engine.create(ZRP_SESSION_KIND_CLIENT);
  // Static storage lets the lambda below use these without a capture, which it needs to convert to
  // a plain function pointer, and keeps them alive after the test for the loaded service.
  static ZrpServiceCallbackTable table = fullTable();
  static int entry = 0;
  static ZrpServiceDescriptor descriptor = {"Load.Late", &table, &entry};
  auto load = [](ZrpLoadedService*, ZrpServiceLoadBlock*, ZrpServiceDescriptor** out) -> ZrpStatus {
    *out = &descriptor;
    return ZRP_STATUS_SUCCESS;
  };
  ZrpLoadedService* handle = nullptr;
  void* engineEntry = nullptr;
  ASSERT_EQ(core().ZrpLoadService(load, &handle, &engineEntry), ZRP_STATUS_SUCCESS);
  EngineSession& after = engine.create(ZRP_SESSION_KIND_CLIENT);
  ZrpChannelTable* channels = engine.service(0).channels;
  void* context = nullptr;
  EXPECT_EQ(channels->ZrpGetServiceSessionHandle(before.handle, "Load.Late", &context),
            ZRP_STATUS_BAD_SERVICE_DESCRIPTOR);
  EXPECT_EQ(channels->ZrpGetServiceSessionHandle(after.handle, "Load.Late", &context),
            ZRP_STATUS_SUCCESS);
  ZrpLoadedService* services[] = {handle};
  // Both calls pass the same arguments, so the moment each session was created is the sole
  // difference between refusal and success.
  EXPECT_EQ(core().ZrpOpenSession(before.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
            ZRP_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(core().ZrpOpenSession(after.handle, nullptr, nullptr, nullptr, nullptr, 1, services),
            ZRP_STATUS_SUCCESS);
}

TEST_F(ZrpLoadServiceTest, ALongTraceLineIsCutTo511Characters) {
  static std::string name(600, 'n');
  planService(name.c_str());
  ZrpLoadedService* handle = nullptr;
  void* engineEntry = nullptr;
  ASSERT_EQ(core().ZrpLoadService(planLoad, &handle, &engineEntry), ZRP_STATUS_SUCCESS);
  // Relies on the load message being the last line traced, so nothing may be called between the
  // load and this read.
  const std::string& line = engine.traces.back();
  // The prefix takes 25 characters, which leaves 511 - 25 = 486 of the 600 letters; the rest of
  // the name and the closing full stop are cut.
  EXPECT_EQ(line.size(), 511u);
  EXPECT_EQ(line.rfind("ZRPCore: Loaded service: nnnn", 0), 0u);
}

TEST_F(ZrpLoadServiceTest, FaultsAreTracedAtLevelOneButEntriesAreNot) {
  EngineSession& client = engine.create(ZRP_SESSION_KIND_CLIENT);
  // The session was created but never opened, so closing it is a fault, and faults must be traced
  // even at level 1.
  EXPECT_EQ(core().ZrpCloseSession(client.handle, 0, 0), ZRP_STATUS_INVALID_STATE);
  EXPECT_TRUE(client.hasTrace("ZrpCloseSession called when session is not in a valid state."));
  EXPECT_FALSE(engine.hasTrace("ZrpCloseSession entered."));
  EXPECT_FALSE(engine.hasTrace("exiting with status"));
}

}  // namespace

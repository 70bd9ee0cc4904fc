// Lockdown profiles in their three forms: the built-in text, machine and user
// keys (with the "Version Maximum" raise) and policy keys.
#include "libs/confstore/tests/registry_fixture.h"

namespace {

using namespace confstore_testing;
using ce::HKEY_CURRENT_USER;
using ce::HKEY_LOCAL_MACHINE;

// The deleter lets a test release a profile early with reset(), which must happen before it asks
// whether all handles are closed.
struct ProfileDeleter {
  void operator()(LockdownProfile* p) const { LockdownProfile_release(p); }
};
using ProfilePointer = std::unique_ptr<LockdownProfile, ProfileDeleter>;

// False means either that the name has no constraint or that its constraint rejects the value.
// Where the difference matters, the tests compare LockdownProfile_constraintFor with null
// themselves.
bool accepts(const LockdownProfile* profile, const char16_t* name, const char16_t* value) {
  const ValueConstraint* constraint = LockdownProfile_constraintFor(profile, name);
  if (constraint == nullptr) return false;
  TypedValue typed{};
  TypedValue_fromText(value, &typed);
  return ValueConstraint_match(constraint, &typed) != 0;
}

// This finds an entry even if it has no usable constraint, which `accepts` cannot tell from a
// missing one. The hash must be made from the same name that is looked up.
bool hasEntry(const KeyedTable* table, const char16_t* name) {
  return KeyedTable_find(table, KeyedTable_hash(name), name) != nullptr;
}

// The members are public because the table of spoilers reaches `base_` through a ProfileTest
// reference. TEST_F bodies belong to derived classes, which could not use a protected member that
// way.
class ProfileTest : public RegistryFixture {
 public:
  // A machine, user or policy profile "Test" with a constraint group and
  // preferences, and the switches given.
  void writeProfile(ce::HKEY root, const char16_t* parent, ce::DWORD enable = 1) {
    // `base_` is set by each call, and later edits in a test go through it, so writeProfile has to
    // run before they do.
    base_ = std::u16string(parent) + u"\\Test";
    setDword(root, base_, u"EnableLockdown", enable);
    setDword(root, base_, u"AllowConnection", 1);
    setDword(root, base_, u"OverrideInvalidVEXParameters", 0);
    // Four of these values become constraint entries: TransportDriver, Anything and Typed in
    // "Network", and ProxyPort two levels further down. "Direct" sits outside any group and is
    // left out. Of the two preferences only the string counts. Tests rely on these totals, so a
    // new value here changes them.
    setString(root, base_ + u"\\Lockdown\\Network", u"TransportDriver", u"TCP/IP");
    setString(root, base_ + u"\\Lockdown\\Network\\Proxy\\Deep", u"ProxyPort", u"1-1024");
    setString(root, base_ + u"\\Lockdown\\Network", u"Anything", u"");
    setDword(root, base_ + u"\\Lockdown\\Network", u"Typed", 4);
    setString(root, base_ + u"\\Lockdown", u"Direct", u"*");
    setString(root, base_ + u"\\Preferences", u"ProxyType", u"Auto");
    setDword(root, base_ + u"\\Preferences", u"Skipped", 1);
  }
  std::u16string base_;
};

TEST_F(ProfileTest, BuiltinProfileLoadsFromText) {
  HandleWatch watch;
  // This form needs no writeProfile call, as the profile does not come from the registry.
  ProfilePointer profile(LockdownProfile_load(nullptr, u"All Regions", kProfileSourceBuiltin));
  ASSERT_TRUE(profile);
  EXPECT_TRUE(LockdownProfile_switch(profile.get(), u"EnableLockdown"));
  EXPECT_TRUE(LockdownProfile_switch(profile.get(), u"allowconnection"));
  EXPECT_TRUE(LockdownProfile_switch(profile.get(), u"OverrideInvalidVEXParameters"));
  EXPECT_FALSE(LockdownProfile_switch(profile.get(), u"AllowUnrecognisedVEXParameters"));
  EXPECT_FALSE(LockdownProfile_switch(profile.get(), u"NoSuchSwitch"));
  // "*" accepts values that read as integers or booleans, an empty value
  // everything.
  EXPECT_TRUE(accepts(profile.get(), u"BrowserRetry", u"3"));
  // "three" reads neither as an integer nor as a boolean, so "*" rejects it.
  EXPECT_FALSE(accepts(profile.get(), u"BrowserRetry", u"three"));
  EXPECT_TRUE(accepts(profile.get(), u"Title", u"anything at all"));
  EXPECT_TRUE(accepts(profile.get(), u"Hotkey15Char", u"F"));
  EXPECT_TRUE(accepts(profile.get(), u"BUCC", u"x"));
  // An unknown name gives null, which differs from the empty constraint of "Title": that one
  // exists and accepts everything.
  EXPECT_EQ(LockdownProfile_constraintFor(profile.get(), u"NotAParameter"), nullptr);
  // Section names only group: neither they nor "Top Level" keys are
  // parameters.
  EXPECT_EQ(LockdownProfile_constraintFor(profile.get(), u"Network\\Proxy"), nullptr);
  EXPECT_EQ(LockdownProfile_constraintFor(profile.get(), u"Version Minimum"), nullptr);
  EXPECT_EQ(KeyedTable_count(LockdownProfile_preferences(profile.get())), 0);
  profile.reset();
  EXPECT_TRUE(watch.allClosed());
}

TEST_F(ProfileTest, MachineProfileWithGroupsAtAnyDepth) {
  writeProfile(HKEY_LOCAL_MACHINE, kProfiles);
  HandleWatch watch;
  // The key was written as "Test", and registry key names are compared without regard to case, so
  // "TEST" opens it.
  ProfilePointer profile(LockdownProfile_load(nullptr, u"TEST", kProfileSourceMachine));
  ASSERT_TRUE(profile);
  EXPECT_TRUE(accepts(profile.get(), u"transportdriver", u"tcp/ip"));
  EXPECT_FALSE(accepts(profile.get(), u"TransportDriver", u"IPX"));
  EXPECT_TRUE(accepts(profile.get(), u"ProxyPort", u"443"));
  // The range is "1-1024", so 443 passes and 8080 does not, which shows that the constraint from
  // the nested group was really parsed.
  EXPECT_FALSE(accepts(profile.get(), u"ProxyPort", u"8080"));
  EXPECT_TRUE(accepts(profile.get(), u"Anything", u"whatever"));
  // A value of another type is an entry without a constraint; a value
  // directly in "Lockdown" is not read at all.
  const KeyedTable* constraints = LockdownProfile_constraints(profile.get());
  EXPECT_TRUE(hasEntry(constraints, u"Typed"));
  EXPECT_EQ(LockdownProfile_constraintFor(profile.get(), u"Typed"), nullptr);
  EXPECT_FALSE(hasEntry(constraints, u"Direct"));
  // The count includes "Typed", which has an entry but no constraint, and excludes "Direct".
  EXPECT_EQ(KeyedTable_count(constraints), 4);
  const KeyedTable* preferences = LockdownProfile_preferences(profile.get());
  EXPECT_EQ(KeyedTable_count(preferences), 1);
  EXPECT_TRUE(hasEntry(preferences, u"ProxyType"));
  // Switches are read from the key each time they are asked.
  EXPECT_TRUE(LockdownProfile_switch(profile.get(), u"AllowConnection"));
  EXPECT_FALSE(LockdownProfile_switch(profile.get(), u"OverrideInvalidVEXParameters"));
  // writeProfile never writes this switch. In a machine profile a missing switch is off, while in
  // a policy it is on.
  EXPECT_FALSE(LockdownProfile_switch(profile.get(), u"AllowUnrecognisedVEXParameters"));
  // The key is edited while the profile stays loaded, and the next call must already see the new
  // value without a reload.
  setDword(HKEY_LOCAL_MACHINE, base_, u"AllowConnection", 0);
  EXPECT_FALSE(LockdownProfile_switch(profile.get(), u"AllowConnection"));
  setString(HKEY_LOCAL_MACHINE, base_, u"AllowConnection", u"1");  // not a DWORD: off
  EXPECT_FALSE(LockdownProfile_switch(profile.get(), u"AllowConnection"));
  // Lockdown off: neither constraints nor preferences, whatever the key holds.
  setDword(HKEY_LOCAL_MACHINE, base_, u"EnableLockdown", 0);
  // The tables are asked for again and not taken from the pointers fetched earlier, because the
  // accessors look at EnableLockdown on each call.
  EXPECT_EQ(KeyedTable_count(LockdownProfile_constraints(profile.get())), 0);
  EXPECT_EQ(KeyedTable_count(LockdownProfile_preferences(profile.get())), 0);
  EXPECT_EQ(LockdownProfile_constraintFor(profile.get(), u"TransportDriver"), nullptr);
  profile.reset();
  // The profile may keep its key open to answer switches, so the handles can be counted only after
  // the reset above.
  EXPECT_TRUE(watch.allClosed());
}

TEST_F(ProfileTest, VersionMaximumIsRaisedInTheProfilesOwnRoot) {
  struct Case {
    const char* name;
    ce::HKEY root;
    int32_t source;
  };
  const Case kCases[] = {
      {"machine", HKEY_LOCAL_MACHINE, kProfileSourceMachine},
      {"user", HKEY_CURRENT_USER, kProfileSourceUser},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeProfile(c.root, kProfiles);
    // 10000 lies below the client's 11005, so loading is expected to write 11005 back. The value
    // must be in place before the load, since the raise happens there.
    setDword(c.root, base_, u"Version Maximum", 10000);
    HandleWatch watch;
    ProfilePointer profile(LockdownProfile_load(nullptr, u"Test", c.source));
    // A failed load is only recorded, so the loop still reaches the deletion at its end.
    EXPECT_TRUE(profile);
    profile.reset();
    EXPECT_TRUE(watch.allClosed());
    EXPECT_EQ(readDword(c.root, base_, u"Version Maximum", 0), 11005u);
    ce::HKEY other = c.root == HKEY_LOCAL_MACHINE ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // The default of 0 coming back shows that nothing was written under the other root.
    EXPECT_EQ(readDword(other, base_, u"Version Maximum", 0), 0u);
    // Without this deletion the machine profile, already raised to 11005, would still be there in
    // the second round and fail the check that the other root holds no maximum.
    ce::RegDeleteKeyW(c.root, kProfiles);
  }
}

TEST_F(ProfileTest, RegistryProfilesThatDoNotLoad) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the fixture is
    // passed in.
    void (*spoil)(ProfileTest&);
    bool loads;
    bool unreadable = false;  // there, but not read whole
  };
  // The client version is 11005, so a minimum of 11005 loads and 11006 does not. A minimum of
  // another type is ignored, even "99999", and a maximum of 20000 does no harm. Missing keys only
  // stop the load, while a 2048-character constraint or 40 nested groups also report the profile
  // as unreadable.
  const Case kCases[] = {
      {"complete", [](ProfileTest&) {}, true},
      {"minimum above the client",
       [](ProfileTest& t) { t.setDword(HKEY_LOCAL_MACHINE, t.base_, u"Version Minimum", 11006); },
       false},
      {"minimum equal to the client",
       [](ProfileTest& t) { t.setDword(HKEY_LOCAL_MACHINE, t.base_, u"Version Minimum", 11005); },
       true},
      {"minimum not a DWORD",
       [](ProfileTest& t) {
         t.setString(HKEY_LOCAL_MACHINE, t.base_, u"Version Minimum", u"99999");
       },
       true},
      {"maximum above the client",
       [](ProfileTest& t) { t.setDword(HKEY_LOCAL_MACHINE, t.base_, u"Version Maximum", 20000); },
       true},
      {"no Preferences",
       [](ProfileTest& t) {
         ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (t.base_ + u"\\Preferences").c_str());
       },
       false},
      {"no Lockdown",
       [](ProfileTest& t) {
         ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (t.base_ + u"\\Lockdown").c_str());
       },
       false},
      {"a constraint too long to read",
       [](ProfileTest& t) {
         t.setString(HKEY_LOCAL_MACHINE, t.base_ + u"\\Lockdown\\Network", u"Long",
                     std::u16string(2048, u'x'));
       },
       false, true},
      {"groups nested without end",
       [](ProfileTest& t) {
         std::u16string path = t.base_ + u"\\Lockdown";
         for (int i = 0; i < 40; ++i) path += u"\\g";
         t.setString(HKEY_LOCAL_MACHINE, path, u"Deepest", u"1");
       },
       false, true},
      {"no such profile",
       [](ProfileTest& t) { ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, t.base_.c_str()); }, false},
      {"no profiles at all", [](ProfileTest&) { ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProfiles); },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, complete profile, so damage done by one spoiler cannot leak
    // into the next.
    ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProfiles);
    writeProfile(HKEY_LOCAL_MACHINE, kProfiles);
    c.spoil(*this);
    // The watch starts after the spoiler has run, so it covers the load and not the registry
    // edits.
    HandleWatch watch;
    // The flag starts as the opposite of what is expected, so the load must write it in every
    // case, including the successful ones.
    bool unreadable = !c.unreadable;
    ProfilePointer profile(
        LockdownProfile_load(nullptr, u"Test", kProfileSourceMachine, &unreadable));
    EXPECT_EQ(static_cast<bool>(profile), c.loads);
    EXPECT_EQ(unreadable, c.unreadable);
    profile.reset();
    EXPECT_TRUE(watch.allClosed());
  }
}

TEST_F(ProfileTest, ProfileKeyOpenCodes) {
  // The made-up nonnull handle shows that a failed open sets the output to null and does not leave
  // it alone.
  ce::HKEY key = reinterpret_cast<ce::HKEY>(1);
  EXPECT_EQ(ProfileKey_open(&key, u"Test", kProfileSourceMachine), 3);
  EXPECT_EQ(key, nullptr);
  writeProfile(HKEY_LOCAL_MACHINE, kProfiles);
  // Code 2 means that the parent key exists but the profile does not, and 3 that the parent itself
  // is missing. Only the machine parent has been written, so the user and policy calls still
  // return 3.
  EXPECT_EQ(ProfileKey_open(&key, u"Other", kProfileSourceMachine), 2);
  EXPECT_EQ(ProfileKey_open(&key, u"Test", kProfileSourceUser), 3);
  EXPECT_EQ(ProfileKey_open(&key, u"Test", kProfileSourcePolicies), 3);
  // The handle belongs to the caller after success, so a failure has to stop the test before
  // RegCloseKey.
  ASSERT_EQ(ProfileKey_open(&key, u"Test", kProfileSourceMachine), 0);
  ce::RegCloseKey(key);
}

TEST_F(ProfileTest, MissingPolicyRestrictsNothing) {
  HandleWatch watch;
  ProfilePointer profile(LockdownProfile_load(nullptr, u"Test", kProfileSourcePolicies));
  // Unlike a machine profile, a policy with no key still gives an object. All four switches are
  // on, EnableLockdown included, but with empty tables there is nothing to enforce.
  ASSERT_TRUE(profile);
  for (const char16_t* name : {u"EnableLockdown", u"AllowConnection",
                               u"OverrideInvalidVEXParameters", u"AllowUnrecognisedVEXParameters"})
    EXPECT_TRUE(LockdownProfile_switch(profile.get(), name)) << utf8(name);
  EXPECT_EQ(KeyedTable_count(LockdownProfile_constraints(profile.get())), 0);
  EXPECT_EQ(KeyedTable_count(LockdownProfile_preferences(profile.get())), 0);
  profile.reset();
  EXPECT_TRUE(watch.allClosed());
}

TEST_F(ProfileTest, PolicyProfiles) {
  writeProfile(HKEY_LOCAL_MACHINE, kPolicyProfiles);
  // Deleting one switch and storing another as a string covers two ways of having no DWORD, and
  // both must leave the switch on.
  ce::RegDeleteValueW(key(HKEY_LOCAL_MACHINE, base_), u"AllowConnection");
  setString(HKEY_LOCAL_MACHINE, base_, u"AllowUnrecognisedVEXParameters", u"0");
  setDword(HKEY_LOCAL_MACHINE, base_, u"Version Maximum", 10000);
  HandleWatch watch;
  ProfilePointer profile(LockdownProfile_load(nullptr, u"Test", kProfileSourcePolicies));
  ASSERT_TRUE(profile);
  EXPECT_TRUE(accepts(profile.get(), u"ProxyPort", u"80"));
  EXPECT_TRUE(hasEntry(LockdownProfile_preferences(profile.get()), u"ProxyType"));
  // A policy switch is on unless a DWORD turns it off.
  EXPECT_TRUE(LockdownProfile_switch(profile.get(), u"AllowConnection"));
  EXPECT_TRUE(LockdownProfile_switch(profile.get(), u"AllowUnrecognisedVEXParameters"));
  // This switch was written as DWORD 0, which is what turns a policy switch off.
  EXPECT_FALSE(LockdownProfile_switch(profile.get(), u"OverrideInvalidVEXParameters"));
  profile.reset();
  EXPECT_TRUE(watch.allClosed());
  // A policy's maximum is neither checked nor raised.
  EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, base_, u"Version Maximum", 0), 10000u);

  // Without "Lockdown" and "Preferences" a policy still loads, empty.
  ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (base_ + u"\\Lockdown").c_str());
  ce::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (base_ + u"\\Preferences").c_str());
  // The second load uses the same key without its two subkeys. A machine profile missing either of
  // them would not load.
  profile.reset(LockdownProfile_load(nullptr, u"Test", kProfileSourcePolicies));
  ASSERT_TRUE(profile);
  EXPECT_EQ(KeyedTable_count(LockdownProfile_constraints(profile.get())), 0);
  EXPECT_EQ(KeyedTable_count(LockdownProfile_preferences(profile.get())), 0);
  profile.reset();
  // Above the client version it does not load.
  setDword(HKEY_LOCAL_MACHINE, base_, u"Version Minimum", 11006);
  // The temporary owner releases the profile at the end of the statement if it loads against
  // expectation. The minimum of 11006 applies to policies as well, although the maximum does not.
  EXPECT_FALSE(ProfilePointer(LockdownProfile_load(nullptr, u"Test", kProfileSourcePolicies)));
}

}  // namespace

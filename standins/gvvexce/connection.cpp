/*
 * Resolves the entry points of two libraries by name at run time and passes one connection file
 * through them: the raw bytes become a VEXFile, that object feeds a configuration manager, and the
 * manager's answer becomes the return value. A step runs only when the one before it gave code 0
 * and an object. The Library holders are scoped to the function that uses them, so a library stays
 * loaded while its functions are called.
 */
#include "standins/gvvexce/connection.h"

#include "libs/confstore/confstore.h"
#include "libs/vexfile/vexfile.h"
#include "standins/gvvexce/record.h"

#include <ce/module.h>
#include <ce/utf16.h>

#include <string>

namespace gvvexce {
namespace {

// A library of the engine's folder, released when done.
class Library {
 public:
  explicit Library(const char16_t* name) : module_(ce::LoadLibraryW(name)) {}
  ~Library() {
    if (module_) ce::FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return module_ != nullptr; }

  template <typename Function>
  Function* find(const char* name) const {
    return module_ ? reinterpret_cast<Function*>(ce::GetProcAddressA(module_, name)) : nullptr;
  }

 private:
  ce::HMODULE module_;
};

// One token gives both the signature, through decltype, and the export's string, so the two cannot
// drift apart. decltype does not evaluate the name, so this use needs no link to the library.
#define FIND(library, name) library.find<decltype(name)>(#name)

// Builds the connection's manager over the parsed file and asks whether the
// connection may go ahead: "manager <code>", then "authorise <1|0>".
bool authorise(VEXFile* file) {
  Library confstore(u"confstore.dll");
  auto create = FIND(confstore, ConfigurationManager_new);
  auto destroy = FIND(confstore, ConfigurationManager_destroy);
  auto authoriseConnection = FIND(confstore, ConfigurationManager_AuthoriseConnection);
  if (!create || !destroy || !authoriseConnection) {
    record("confstore unavailable");
    return false;
  }
  ConfigurationManager* manager = nullptr;
  int32_t code = create(&manager, file);
  record("manager " + std::to_string(code));
  if (code != 0 || !manager) return false;
  int32_t granted = authoriseConnection(manager, u"connect");
  record("authorise " + std::to_string(granted));
  destroy(manager);
  // Exactly 1 grants; any other value, negative ones included, refuses.
  return granted == 1;
}

}  // namespace

bool openConnection(const std::vector<char>& bytes) {
  Library vexfile(u"VEXFile.dll");
  auto create = FIND(vexfile, VEXFile_create);
  auto destroy = FIND(vexfile, VEXFile_destroy);
  auto server = FIND(vexfile, VEXFile_ServerSectionName);
  if (!create || !destroy || !server) {
    record("vexfile unavailable");
    return false;
  }
  VEXFile* file = nullptr;
  int32_t code = create(&file, bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::string line = "vexfile " + std::to_string(code);
  if (code == 0 && file) {
    const char16_t* name = server(file);
    line += " server " + ce::wideToUtf8(name ? name : u"");
  }
  record(line);
  // The short circuit keeps authorise from running without a parsed file, and the call is over
  // before the file it reads is destroyed below.
  bool authorised = code == 0 && file && authorise(file);
  destroy(file);
  return authorised;
}

}  // namespace gvvexce

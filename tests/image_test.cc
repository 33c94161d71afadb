// The built image as the linker wrote it, read from the file: it exports
// exactly the two functions (and a host finds no other name of its own),
// imports nothing beyond the C library functions it may call, holds no data
// that stays writable once loaded, and has no load-time constructors of its
// own. (host_test looks the image up the way a host does.)
#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef QUILLET_TEST_SANITIZED
#define QUILLET_TEST_SANITIZED 0
#endif

namespace {

// The ELF image as the linker wrote it: its sections, symbol tables and
// segments, read from the file.
class ElfImage {
 public:
  struct Symbol {
    std::string name;
    unsigned type, bind;
    std::uint16_t section;
    std::uint64_t value;
  };

  explicit ElfImage(const char* path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
        bytes_[EI_CLASS] != ELFCLASS64) {
      throw std::runtime_error(std::string(path) + " is not a 64-bit ELF file");
    }
    header_ = At<Elf64_Ehdr>(0);
    for (unsigned i = 0; i < header_.e_shnum; ++i) {
      sections_.push_back(At<Elf64_Shdr>(header_.e_shoff + i * sizeof(Elf64_Shdr)));
    }
    for (unsigned i = 0; i < header_.e_phnum; ++i) {
      segments_.push_back(At<Elf64_Phdr>(header_.e_phoff + i * sizeof(Elf64_Phdr)));
    }
  }

  // The symbols of the first section of a type (SHT_DYNSYM or SHT_SYMTAB).
  std::vector<Symbol> Symbols(std::uint32_t table) const {
    std::vector<Symbol> out;
    for (const Elf64_Shdr& s : sections_) {
      if (s.sh_type != table) continue;
      const Elf64_Shdr& strings = sections_.at(s.sh_link);
      for (std::uint64_t off = s.sh_entsize; off + sizeof(Elf64_Sym) <= s.sh_size;
           off += s.sh_entsize) {
        const Elf64_Sym sym = At<Elf64_Sym>(s.sh_offset + off);
        out.push_back({String(strings, sym.st_name),
                       static_cast<unsigned>(ELF64_ST_TYPE(sym.st_info)),
                       static_cast<unsigned>(ELF64_ST_BIND(sym.st_info)), sym.st_shndx,
                       sym.st_value});
      }
      break;
    }
    return out;
  }

  const Elf64_Shdr* Section(const char* name) const {
    const Elf64_Shdr& names = sections_.at(header_.e_shstrndx);
    for (const Elf64_Shdr& s : sections_) {
      if (String(names, s.sh_name) == name) return &s;
    }
    return nullptr;
  }

  // Whether a symbol lives in memory that stays writable once loaded:
  // writable sections other than those that the loader makes read-only
  // after relocation (PT_GNU_RELRO), and thread-local storage.
  bool InWritableData(const Symbol& s) const {
    if (s.section == SHN_UNDEF || s.section >= sections_.size()) return false;
    const Elf64_Shdr& sec = sections_[s.section];
    if (sec.sh_flags & SHF_TLS) return true;
    if (!(sec.sh_flags & SHF_WRITE)) return false;
    for (const Elf64_Phdr& ph : segments_) {
      if (ph.p_type == PT_GNU_RELRO && s.value >= ph.p_vaddr &&
          s.value < ph.p_vaddr + ph.p_memsz) {
        return false;
      }
    }
    return true;
  }

 private:
  template <class T>
  T At(std::uint64_t offset) const {
    if (offset + sizeof(T) > bytes_.size()) throw std::runtime_error("truncated ELF file");
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof v);
    return v;
  }

  std::string String(const Elf64_Shdr& table, std::uint32_t index) const {
    std::string s;
    for (std::uint64_t i = table.sh_offset + index; i < bytes_.size() && bytes_[i] != 0; ++i) {
      s += static_cast<char>(bytes_[i]);
    }
    return s;
  }

  std::vector<unsigned char> bytes_;
  Elf64_Ehdr header_{};
  std::vector<Elf64_Shdr> sections_;
  std::vector<Elf64_Phdr> segments_;
};

TEST(Image, ExportsExactlyTheTwoFunctions) {
  const ElfImage image(QUILLET_LIBRARY_PATH);
  std::set<std::string> exported;
  for (const ElfImage::Symbol& s : image.Symbols(SHT_DYNSYM)) {
    if (s.section == SHN_UNDEF || s.name.empty()) continue;
    exported.insert(s.name);
    EXPECT_EQ(s.type, static_cast<unsigned>(STT_FUNC)) << s.name;
    EXPECT_EQ(s.bind, static_cast<unsigned>(STB_GLOBAL)) << s.name;
  }
  EXPECT_EQ(exported, (std::set<std::string>{"calc_dev_binary", "pre_sum"}));

  // And a host that looks up any other name the image defines finds nothing
  // of the image's (a hit in one of its dependencies is not the image's).
  void* handle = dlopen(QUILLET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  Dl_info self{};
  ASSERT_NE(dladdr(dlsym(handle, "pre_sum"), &self), 0);
  int looked_up = 0;
  for (const ElfImage::Symbol& s : image.Symbols(SHT_SYMTAB)) {
    if (s.section == SHN_UNDEF || s.name.empty() || exported.count(s.name)) continue;
    if (s.type != STT_FUNC && s.type != STT_OBJECT) continue;
    ++looked_up;
    void* found = dlsym(handle, s.name.c_str());
    Dl_info where{};
    if (found != nullptr && dladdr(found, &where) != 0) {
      EXPECT_NE(where.dli_fbase, self.dli_fbase) << s.name << " is visible to hosts";
    }
  }
  dlclose(handle);
  if (image.Section(".symtab") != nullptr) {
    EXPECT_GT(looked_up, 0);
  }
}

// What the image needs and holds, read from its tables: only the C library
// functions it may call, no data that stays writable, no constructors of its
// own. Sanitizer builds add their runtime's imports, data and constructors,
// so only the plain build is held to this.
TEST(Image, NeedsNothingButMathAndHoldsNoState) {
#if QUILLET_TEST_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes add imports, data and constructors";
#else
  const ElfImage image(QUILLET_LIBRARY_PATH);
  // exp, log and fma from libm; the C library's record of CPU features (on
  // AArch64, the auxiliary vector's);
  // block copies the compiler may emit; and the weak references that every
  // shared object gets from the toolchain's start files.
  const std::set<std::string> allowed_imports = {
      "exp", "log", "fma", "__x86_get_cpuid_feature_leaf", "_dl_x86_get_cpu_features",
      "getauxval", "memcpy", "memset", "memmove", "__cxa_finalize", "__gmon_start__",
      "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable"};
  for (const ElfImage::Symbol& s : image.Symbols(SHT_DYNSYM)) {
    if (s.section != SHN_UNDEF || s.name.empty()) continue;
    EXPECT_TRUE(allowed_imports.count(s.name)) << "the image imports " << s.name;
  }

  ASSERT_NE(image.Section(".symtab"), nullptr)
      << "the image has no symbol table; build it unstripped to check its data";
  // The start files' own bookkeeping: the once-only flag of the destructor
  // walk, the handle for __cxa_finalize and table markers.
  const std::set<std::string> toolchain_data = {"__dso_handle", "__TMC_END__", "__TMC_LIST__",
                                                "_GLOBAL_OFFSET_TABLE_", "_DYNAMIC"};
  for (const ElfImage::Symbol& s : image.Symbols(SHT_SYMTAB)) {
    if (s.type != STT_OBJECT && s.type != STT_TLS && s.type != STT_COMMON) continue;
    if (!image.InWritableData(s)) continue;
    if (toolchain_data.count(s.name) || s.name.rfind("completed.", 0) == 0) continue;
    ADD_FAILURE() << "writable data in the image: " << s.name;
  }

  // The start files register one constructor (frame_dummy) and one
  // destructor; anything more runs code of the library's own at load or
  // unload.
  for (const char* table : {".init_array", ".fini_array"}) {
    if (const Elf64_Shdr* s = image.Section(table)) {
      EXPECT_LE(s->sh_size, sizeof(void*)) << table << " has " << s->sh_size / sizeof(void*)
                                           << " entries";
    }
  }
  EXPECT_EQ(image.Section(".ctors"), nullptr);
  EXPECT_EQ(image.Section(".tdata"), nullptr) << "thread-local data";
  EXPECT_EQ(image.Section(".tbss"), nullptr) << "thread-local data";
#endif
}

}  // namespace

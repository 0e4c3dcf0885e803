// Loads the engine library the way the engine does on Windows and reads its
// export and import directories: exactly the three entry points go out, and
// nothing but Windows' own DLLs comes in.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds the library path from the running test program's own path. GetModuleFileNameW fills the
// whole buffer when the path is cut short, so only n below the buffer size means the path is
// complete. For example, a 300-character path first gives n = 260, the buffer doubles to 520, then
// n = 300 and the buffer is trimmed to 300.
std::wstring library_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path(buffer.begin(), buffer.end());
    // Keeps the directory with its trailing separator, so the relative suffix can be appended
    // directly.
    path.erase(path.find_last_of(L"\\/") + 1);
    // The build puts test programs in <build>/tests and the library in <build>/lib.
    return path + L"..\\lib\\zeq_godot3.dll";
}

// Each test loads the library afresh in SetUp and frees it in TearDown. base_, nt_ and image_size_
// are meaningful only between those two calls.
class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(library_path().c_str());
        ASSERT_NE(module_, nullptr) << "LoadLibraryW failed with error " << GetLastError();
        // A module handle is the base address of the mapped image, so every RVA below is an offset
        // from it.
        base_ = reinterpret_cast<const BYTE*>(module_);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base_);
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        // e_lfanew is the offset of the NT headers. The magic checks run before any
        // optional-header field is trusted as 64-bit layout.
        nt_ = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base_ + dos->e_lfanew);
        ASSERT_EQ(nt_->Signature, IMAGE_NT_SIGNATURE);
        ASSERT_EQ(nt_->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
        // Every RVA the tests read is checked against this size before it is dereferenced.
        image_size_ = nt_->OptionalHeader.SizeOfImage;
    }

    void TearDown() override {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }

    // Takes an IMAGE_DIRECTORY_ENTRY_* index and does no range check of its own.
    const IMAGE_DATA_DIRECTORY& directory(int index) const { return nt_->OptionalHeader.DataDirectory[index]; }

    // A NUL-terminated name at an RVA inside the image, or "" when it is not.
    std::string name_at(DWORD rva) const {
        // Scans only up to the end of the image. For example, with image_size_ 0x1000 and rva
        // 0xFFE holding "ab", limit is 2, length reaches 2 without a NUL, and the result is "".
        if (rva >= image_size_) {
            return {};
        }
        const char* text = reinterpret_cast<const char*>(base_ + rva);
        const size_t limit = image_size_ - rva;
        size_t length = 0;
        while (length < limit && text[length] != '\0') {
            ++length;
        }
        return length < limit ? std::string(text, length) : std::string();
    }

    HMODULE module_ = nullptr;
    const BYTE* base_ = nullptr;
    const IMAGE_NT_HEADERS64* nt_ = nullptr;
    DWORD image_size_ = 0;
};

TEST_F(LoadedLibrary, ExportsExactlyTheThreeEntryPoints) {
    const IMAGE_DATA_DIRECTORY& dir = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(dir.VirtualAddress, 0u) << "no export directory";
    // Checks that the directory header itself lies inside the image before it is cast and read.
    ASSERT_LE(dir.VirtualAddress + sizeof(IMAGE_EXPORT_DIRECTORY), image_size_);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base_ + dir.VirtualAddress);
    // Ordinal-only exports would show in NumberOfFunctions without a name.
    EXPECT_EQ(exports->NumberOfFunctions, 3u);
    ASSERT_EQ(exports->NumberOfNames, 3u);
    // AddressOfNames points to an array of DWORD RVAs, one per name, and the whole array must fit
    // in the image.
    ASSERT_LE(exports->AddressOfNames + exports->NumberOfNames * sizeof(DWORD), image_size_);
    const auto* names = reinterpret_cast<const DWORD*>(base_ + exports->AddressOfNames);
    std::vector<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        found.push_back(name_at(names[i]));
    }
    // Sorting makes the comparison independent of the order of the name table.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{"godot_gdnative_init", "godot_gdnative_terminate", "godot_nativescript_init"}));
    for (const std::string& name : found) {
        // Confirms that each listed name also resolves through the loader, not just in the table.
        EXPECT_NE(GetProcAddress(module_, name.c_str()), nullptr) << name;
    }
}

TEST_F(LoadedLibrary, ImportsOnlyWindowsSystemLibraries) {
    // The entries are lowercase because the imported names are lowercased before lookup.
    static const std::set<std::string> kSystem = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll",
                                                  "bcrypt.dll",   "ws2_32.dll", "user32.dll",   "ole32.dll",
                                                  "ntdll.dll",    "userenv.dll"};
    const IMAGE_DATA_DIRECTORY& dir = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    std::vector<std::string> imported;
    // Walks the descriptor array until the all-zero terminator, whose Name is 0, or until the next
    // descriptor would run past the image.
    for (DWORD offset = dir.VirtualAddress; offset + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= image_size_;
         offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base_ + offset);
        if (entry->Name == 0) {
            break;
        }
        std::string name = name_at(entry->Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        imported.push_back(name);
    }
    EXPECT_FALSE(imported.empty());
    for (const std::string& name : imported) {
        // Names starting with api-ms-win- are Windows API sets and are accepted alongside the
        // listed DLLs.
        EXPECT_TRUE(kSystem.count(name) == 1 || name.rfind("api-ms-win-", 0) == 0) << "imports " << name;
    }
}

}  // namespace

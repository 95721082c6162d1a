// Reads qm2.exe's resources through the system's own calls, as the shell,
// the version queries and the program's start do, and checks what they
// report.
//   resource_probe.exe [path of qm2.exe]
// Without an argument it reads the qm2.exe beside itself. Prints one line per
// check and exits with the number of failed checks (0: all passed).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

// The count of failed checks, which `main` returns as the exit status.
int failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) ++failures;
}

// Every resource is looked up under exactly this language, so a resource stored under another
// language counts as missing.
const WORD kLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 1033

// The bytes of a resource under language 1033, or null.
const BYTE* Resource(HMODULE module, LPCSTR type, LPCSTR name, DWORD* size) {
    HRSRC found = FindResourceExA(module, type, name, kLanguage);
    if (found == nullptr) return nullptr;
    *size = SizeofResource(module, found);
    // The pointer lies inside the loaded module, so it stays usable until `main` frees the module.
    return static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
}

void CheckVersionQueries(const char* path) {
    DWORD ignored = 0;
    // A size of 0 means the file has no version block, and then no query below can run.
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    Check(size != 0, "GetFileVersionInfoSizeA finds a version block");
    if (size == 0) return;
    // The block must fit in these 8192 bytes for the read to count as passed.
    static BYTE block[8192];
    Check(size <= sizeof block && GetFileVersionInfoA(path, 0, sizeof block, block),
          "GetFileVersionInfoA reads it");

    void* value = nullptr;
    UINT length = 0;
    // The root query "\\" yields the fixed part, and it counts only if its length is exactly that
    // of VS_FIXEDFILEINFO.
    if (VerQueryValueA(block, "\\", &value, &length) && length == sizeof(VS_FIXEDFILEINFO)) {
        const VS_FIXEDFILEINFO* f = static_cast<VS_FIXEDFILEINFO*>(value);
        Check(f->dwSignature == 0xFEEF04BD && f->dwStrucVersion == 0x00010000,
              "fixed part: signature and structure version");
        // MS holds major << 16 | minor and LS holds build << 16 | revision. So 0x00000002 gives
        // 0.2 and 0x0002004A gives 2.74, which makes 0.2.2.74.
        Check(f->dwFileVersionMS == 0x00000002 && f->dwFileVersionLS == 0x0002004A,
              "fixed part: file version 0.2.2.74");
        Check(f->dwProductVersionMS == 0x00000002 && f->dwProductVersionLS == 0x0002004A,
              "fixed part: product version 0.2.2.74");
        Check(f->dwFileFlagsMask == 0x17 && f->dwFileFlags == 0,
              "fixed part: flags mask 0x17, flags 0");
        Check(f->dwFileOS == 0x4 && f->dwFileType == 0x1 && f->dwFileSubtype == 0,
              "fixed part: OS 0x4, type application, subtype 0");
        Check(f->dwFileDateMS == 0 && f->dwFileDateLS == 0, "fixed part: date 0");
    } else {
        Check(false, "VerQueryValueA gives the fixed part");
    }

    // Translation holds (language, code page) word pairs, and 4 bytes is exactly one pair. Here
    // that pair is 0x0809 and 1200.
    if (VerQueryValueA(block, "\\VarFileInfo\\Translation", &value, &length) && length == 4) {
        const WORD* t = static_cast<WORD*>(value);
        Check(t[0] == 0x0809 && t[1] == 1200, "Translation 0x0809, 1200");
    } else {
        Check(false, "VerQueryValueA gives one Translation pair");
    }

    static const char* const kStrings[][2] = {
        {"CompanyName", "Quillmarsh Mod"},
        {"FileDescription", "Quillmarsh"},
        {"FileVersion", "0, 2, 8, 72"},
        {"InternalName", "Quillmarsh 2"},
        {"LegalCopyright", "Copyright (C) 2026 Quillmarsh Mod team"},
        {"OriginalFilename", "qm2.exe"},
        {"ProductName", "Quillmarsh 2"},
        {"ProductVersion", "0, 2, 8, 72"},
    };
    for (const auto& s : kStrings) {
        char query[64];
        // The string table's key is the translation pair in hex: 0809 for the language and 04b0
        // (1200) for the code page.
        std::snprintf(query, sizeof query, "\\StringFileInfo\\080904b0\\%s", s[0]);
        char what[128];
        std::snprintf(what, sizeof what, "string %s is \"%s\"", s[0], s[1]);
        const bool found = VerQueryValueA(block, query, &value, &length) != 0;
        Check(found && std::strcmp(static_cast<char*>(value), s[1]) == 0, what);
        // On a mismatch, the text actually stored is printed beneath the failed line.
        if (found && std::strcmp(static_cast<char*>(value), s[1]) != 0)
            std::printf("  got \"%s\"\n", static_cast<char*>(value));
    }
}

void CheckResources(HMODULE module) {
    DWORD named_size = 0, numbered_size = 0;
    const BYTE* named = Resource(module, RT_VERSION, "VS_VERSION_INFO", &named_size);
    // The version block must be reachable both by name and by number 1, and the two must hold the
    // same bytes.
    const BYTE* numbered = Resource(module, RT_VERSION, MAKEINTRESOURCEA(1), &numbered_size);
    Check(named != nullptr, "version block named VS_VERSION_INFO, language 1033");
    Check(numbered != nullptr, "version block number 1, language 1033");
    Check(named != nullptr && numbered != nullptr && named_size == numbered_size &&
              std::memcmp(named, numbered, named_size) == 0,
          "the named block equals block 1 byte for byte");

    DWORD group_size = 0;
    const BYTE* group = Resource(module, RT_GROUP_ICON, "IDI_AAA_ICON", &group_size);
    // An icon group starts with three WORDs: reserved, type, and image count. Index 2 is the
    // count, and a size of at least 6 bytes ensures that header can be read.
    Check(group != nullptr && group_size >= 6 && reinterpret_cast<const WORD*>(group)[2] == 6,
          "icon group IDI_AAA_ICON, language 1033, lists six images");
    if (group == nullptr) return;
    for (const int size : {16, 32, 48}) {
        char what[96];
        // The system picks, from the group's directory, the id of the image that best fits a size
        // × size icon.
        const int id = LookupIconIdFromDirectoryEx(const_cast<BYTE*>(group), TRUE, size, size,
                                                   LR_DEFAULTCOLOR);
        // Which depth is picked depends on the display; the size must match.
        const int expected_24 = size / 16, expected_32 = size / 16 + 3;
        std::snprintf(what, sizeof what, "a %d px image is picked (icon %d)", size, id);
        Check(id == expected_24 || id == expected_32, what);
        DWORD image_size = 0;
        // If no id was picked or no image carries it, `image` is null, no icon is made, and the
        // size check below fails.
        const BYTE* image = Resource(module, RT_ICON, MAKEINTRESOURCEA(id), &image_size);
        HICON icon = image == nullptr
                         ? nullptr
                         : CreateIconFromResourceEx(const_cast<BYTE*>(image), image_size, TRUE,
                                                    0x00030000, size, size, 0);
        ICONINFO info = {};
        BITMAP colour = {};
        // GetIconInfo hands back its own copies of the colour and mask bitmaps. That is why both
        // are deleted after the check, along with the icon.
        const bool made = icon != nullptr && GetIconInfo(icon, &info) &&
                          GetObjectA(info.hbmColor, sizeof colour, &colour) != 0;
        std::snprintf(what, sizeof what, "icon %d becomes a %d x %d icon", id, size, size);
        Check(made && colour.bmWidth == size && colour.bmHeight == size, what);
        if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
        if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
        if (icon != nullptr) DestroyIcon(icon);
    }
}

// The manifest's window settings as the system's activation context holds
// them, looked up by name in their namespace as the program's start looks
// them up: each must be found, with exactly this text.
void CheckManifestSettings(const char* path) {
    ACTCTXA request = {};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path;
    request.lpResourceName = MAKEINTRESOURCEA(1);
    // The context is built from manifest resource 1 of the file at `path`, the same resource the
    // system reads when the program starts.
    HANDLE context = CreateActCtxA(&request);
    Check(context != INVALID_HANDLE_VALUE, "the system makes an activation context of manifest 1");
    if (context == INVALID_HANDLE_VALUE) {
        std::printf("  error %lu\n", GetLastError());
        return;
    }
    static const wchar_t* const kSettings[][3] = {
        {L"http://schemas.microsoft.com/SMI/2019/WindowsSettings", L"activeCodePage", L"UTF-8"},
        {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", L"true"},
        {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness",
         L"PerMonitorV2, System"},
    };
    for (const auto& s : kSettings) {
        wchar_t value[64] = {};
        SIZE_T written = 0;
        const bool found = QueryActCtxSettingsW(0, context, s[0], s[1], value, 64, &written) != 0;
        // The error is taken at once, before the printing below can change it.
        const DWORD error = found ? 0 : GetLastError();
        char what[160];
        std::snprintf(what, sizeof what, "manifest setting %ls is \"%ls\" (%ls)", s[1], s[2], s[0]);
        Check(found && std::wcscmp(value, s[2]) == 0, what);
        if (!found)
            std::printf("  not found: error %lu\n", error);
        else if (std::wcscmp(value, s[2]) != 0)
            std::printf("  got \"%ls\"\n", value);
    }
    // Each context that was made is released once its settings have been checked.
    ReleaseActCtx(context);
}

}  // namespace

int main(int argc, char** argv) {
    char path[MAX_PATH];
    if (argc > 1) {
        // A longer argument is cut to fit MAX_PATH.
        std::snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
        char* slash = std::strrchr(path, '\\');
        // "qm2.exe" plus its terminator needs 8 bytes after the slash. If the own path cannot be
        // read or the name will not fit, the probe exits with 100, above any failure count it can
        // reach.
        if (n == 0 || slash == nullptr || slash - path + 8 >= MAX_PATH) return 100;
        std::strcpy(slash + 1, "qm2.exe");
    }
    std::printf("reading %s\n", path);

    // Version and manifest are read by path; the resource checks need the module loaded below.
    CheckVersionQueries(path);
    CheckManifestSettings(path);
    // Loading as a data file maps the resources without running any of the program's code.
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    Check(module != nullptr, "the file loads as a data file");
    if (module != nullptr) {
        CheckResources(module);
        FreeLibrary(module);
    }
    std::printf("%d failed\n", failures);
    return failures;
}

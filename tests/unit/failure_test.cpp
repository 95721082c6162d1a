// The failure report: the box's text, caption and type, and the exit status.
#include <iconv.h>

#include <stdexcept>

#include "sim_fixture.h"

namespace {

using Calls = std::vector<std::string>;

class FailureTest : public SimTest {
protected:
    std::optional<UINT> Fail(DWORD code) {
        d.lastError = code;
        return sim::RunProcess([] { FailWithLastError("CreateProcess failed"); });
    }
};

TEST_F(FailureTest, ShowsTheCallAndTheSystemsTextThenExitsWithTheCode) {
    d.systemTexts[2] = "File not found.\r\n";

    EXPECT_EQ(Fail(2), 2u);

    const Calls expected = {
        "GetLastError()",
        // The system's text goes straight behind "CreateProcess failed: ",
        // with the rest of the buffer but its last byte offered.
        "FormatMessageA(0x1200, null, 2, 0, buffer, 3049, null)",
        "GetACP()",
        "MessageBoxA(null, \"CreateProcess failed: File not found.\r\n\", \"Failed.\", 48)",
        "ExitProcess(2)",
    };
    EXPECT_EQ(d.calls, expected);
    EXPECT_TRUE(d.boxOwnerNull);
    EXPECT_EQ(d.boxType, MB_ICONWARNING);
}

// The system's texts for some codes hold inserts for a file name and the
// like. The box keeps such a text whole, its insert marker as it stands.
TEST_F(FailureTest, ASystemTextWithAnInsertIsShownWhole) {
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {193, "%1 is not a valid application.\r\n"},
        {216, "This version of %1 is not compatible. Check %2.\r\n"},
        {1, "Ends with an insert %9"},
    };
    for (const auto& c : cases) {
        sim::Reset();
        d.systemTexts[c.code] = c.text;

        EXPECT_EQ(Fail(c.code), c.code) << c.text;
        EXPECT_EQ(d.boxText, std::string("CreateProcess failed: ") + c.text);
    }
}

TEST_F(FailureTest, WithoutASystemTextNothingFollowsTheColon) {
    EXPECT_EQ(Fail(0xE0001234u), 0xE0001234u);
    EXPECT_EQ(d.boxText, "CreateProcess failed: ");
}

// The system's texts in the code page the system gives the launcher: 1252 on
// a Western system, 932 on a Japanese one that does not honour the manifest's
// UTF-8, and 65001 (UTF-8) where it does, with two or three bytes a
// character. Texts and boxes are written here in UTF-8 and converted to the
// code page's bytes.
struct BoxCase {
    const char* name;
    UINT codePage;
    std::string text;  // the system's text
    std::string box;   // the whole box
};

// Texts with the length and script of Windows' own for the side-by-side
// error (14001) and the machine-type mismatch (216).
const BoxCase kBoxCases[] = {
    {"English as before", 1252, "File not found.\r\n", "CreateProcess failed: File not found.\r\n"},
    {"single-byte text cut at 259 bytes, accents and all", 1252,
     "Le programme n'a pas pu démarrer : sa configuration côte à côte est incorrecte. Consultez "
     "le journal des événements des applications ou utilisez l'outil en ligne de commande "
     "sxstrace.exe pour obtenir plus de détails sur l'échec, puis réinstallez le programme.\r\n",
     "CreateProcess failed: Le programme n'a pas pu démarrer : sa configuration côte à côte est "
     "incorrecte. Consultez le journal des événements des applications ou utilisez l'outil en "
     "ligne de commande sxstrace.exe pour obtenir plus de détails sur l'échec, puis réi"},
    {"Russian, 419 bytes in 230 characters, shown whole", CP_UTF8,
     "Не удалось запустить приложение, поскольку его параллельная конфигурация "
     "неправильна. Дополнительные сведения содержатся в журнале событий "
     "приложений, подробные сведения покажет служебная программа командной строки "
     "sxstrace.exe.\r\n",
     "CreateProcess failed: Не удалось запустить приложение, поскольку его параллельная "
     "конфигурация неправильна. Дополнительные сведения содержатся в журнале событий "
     "приложений, подробные сведения покажет служебная программа командной строки "
     "sxstrace.exe.\r\n"},
    {"Japanese, three bytes a character, shown whole", CP_UTF8,
     "このバージョンの %1 は、実行中の Windows のバージョンと互換性がありません。"
     "コンピューターのシステム情報を確認してから、ソフトウェアの発行元に問い合わせ"
     "てください。\r\n",
     "CreateProcess failed: このバージョンの %1 は、実行中の Windows のバージョンと互換性"
     "がありません。コンピューターのシステム情報を確認してから、ソフトウェアの発行元に"
     "問い合わせてください。\r\n"},
    {"Greek, 288 characters, cut after the 259th", CP_UTF8,
     "Η εφαρμογή δεν ήταν δυνατόν να ξεκινήσει, επειδή η παράλληλη διαμόρφωσή της "
     "δεν είναι σωστή. Για περισσότερες λεπτομέρειες, ανατρέξτε στο αρχείο "
     "καταγραφής συμβάντων εφαρμογών ή χρησιμοποιήστε το εργαλείο γραμμής εντολών "
     "sxstrace.exe για περισσότερες πληροφορίες σχετικά με το πρόβλημα.\r\n",
     "CreateProcess failed: Η εφαρμογή δεν ήταν δυνατόν να ξεκινήσει, επειδή η "
     "παράλληλη διαμόρφωσή της δεν είναι σωστή. Για περισσότερες λεπτομέρειες, "
     "ανατρέξτε στο αρχείο καταγραφής συμβάντων εφαρμογών ή χρησιμοποιήστε το "
     "εργαλείο γραμμής εντολών sxstrace.exe για"},
    {"four-byte characters kept whole at the cut", CP_UTF8, std::string(235, 'x') + "𝐀𝐁𝐂\r\n",
     "CreateProcess failed: " + std::string(235, 'x') + "𝐀𝐁"},
    {"Japanese double-byte text cut after the 259th character", 932,
     "アプリケーションのサイドバイサイド構成が正しくないため、アプリケーションを開始"
     "できませんでした。詳細については、アプリケーションのイベント ログを参照するか、"
     "コマンド ライン ツール sxstrace.exe を使用してください。問題が解決しない場合"
     "は、アプリケーションを再インストールするか、ソフトウェアの発行元に問い合わせて"
     "ください。この操作を続行するには、管理者に連絡してシステムの構成を確認しても"
     "らい、必要な更新プログラムをすべてインストールしてから、もう一度実行してくだ"
     "さい。\r\n",
     "CreateProcess failed: アプリケーションのサイドバイサイド構成が正しくないため、"
     "アプリケーションを開始できませんでした。詳細については、アプリケーションのイベ"
     "ント ログを参照するか、コマンド ライン ツール sxstrace.exe を使用してください。"
     "問題が解決しない場合は、アプリケーションを再インストールするか、ソフトウェアの"
     "発行元に問い合わせてください。この操作を続行するには、管理者に連絡してシステム"
     "の構成を確認してもらい、必要な更新プログラムをすべてインストールしてから、もう"
     "一度実行し"},
    {"a text longer than the buffer is refused and nothing of it shows", CP_UTF8,
     std::string(3100, 'x'), "CreateProcess failed: "},
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

// `utf8` in the bytes of `codePage`.
std::string Encoded(const std::string& utf8, UINT codePage) {
    if (codePage == CP_UTF8) return utf8;
    const std::string name = "CP" + std::to_string(codePage);
    const iconv_t convert = iconv_open(name.c_str(), "UTF-8");
    if (convert == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no iconv for " + name);
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* to = &out[0];
    size_t outLeft = out.size();
    const size_t done = iconv(convert, &in, &inLeft, &to, &outLeft);
    iconv_close(convert);
    if (done == static_cast<size_t>(-1) || inLeft != 0)
        throw std::runtime_error("not in " + name + ": " + utf8);
    out.resize(out.size() - outLeft);
    return out;
}

class BoxTest : public FailureTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(BoxTest, HoldsAtMost259CharactersAndNeverHalfOfOne) {
    const BoxCase& c = GetParam();
    d.codePage = c.codePage;
    d.systemTexts[14001] = Encoded(c.text, c.codePage);

    EXPECT_EQ(Fail(14001), 14001u);

    EXPECT_EQ(d.boxText, Encoded(c.box, c.codePage));
}

INSTANTIATE_TEST_SUITE_P(CodePages, BoxTest, ::testing::ValuesIn(kBoxCases), CaseName());

TEST_F(FailureTest, TheExitStatusIsTheCodeTakenBeforeTheBox) {
    d.systemTexts[2] = "File not found.\r\n";
    d.formatSetsError = 1813;
    d.messageBoxSetsError = 1400;

    EXPECT_EQ(Fail(2), 2u);
    EXPECT_EQ(d.boxText, "CreateProcess failed: File not found.\r\n");
}

TEST_F(FailureTest, NoPendingCodeStillExitsAsAFailure) {
    d.systemTexts[0] = "Success.\n";

    EXPECT_EQ(Fail(0), 1u);
    EXPECT_EQ(d.boxText, "CreateProcess failed: Success.\n");
}

TEST_F(FailureTest, AGameThatCannotStartIsNeverWatched) {
    d.createError = 193;  // ERROR_BAD_EXE_FORMAT
    d.systemTexts[193] = "Bad EXE format for %1.\r\n";

    EXPECT_EQ(RunWinMain("notes.txt"), 193u);

    EXPECT_EQ(d.boxText, "CreateProcess failed: Bad EXE format for %1.\r\n");
    EXPECT_EQ(sim::CallsTo({"WaitForSingleObject", "CloseHandle", "FindWindowA"}), Calls{});
}

}  // namespace

// UTF-8/UTF-16 conversion and errors from system error codes.
#include "platform/win32/win32_support.h"

#include <gtest/gtest.h>

namespace tarnwick::platform::win32 {
namespace {

// Covers two-, three- and four-byte UTF-8 sequences, in both directions where the input is valid.
TEST(Win32Text, Utf8RoundTripsAndInvalidBytesBecomeReplacementCharacters) {
    // The letter e is written as \x65 because a hex escape swallows every hex digit after it, so
    // \x9F followed by a plain e would be read as one number. The last four bytes are U+1F4C1,
    // which needs a surrogate pair in UTF-16.
    const std::string text = "C:\\Daten\\Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x93\x81";
    EXPECT_EQ(to_wide(text), L"C:\\Daten\\Gr\u00FC\u00DFe \U0001F4C1");
    EXPECT_EQ(to_utf8(to_wide(text)), text);
    // FF cannot occur in UTF-8. It turns into U+FFFD, bytes EF BF BD on the way back, and its
    // neighbours survive. The literal is split since b is a hex digit too.
    EXPECT_EQ(to_utf8(to_wide("a\xFF"
                              "b")),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(to_wide(""), L"");
    EXPECT_EQ(to_utf8(L""), "");
}

TEST(Win32Errors, CodesMapToKindsAndKeepTheNumber) {
    struct Case {
        DWORD code;
        ErrorKind kind;
    };
    // Several codes may share a kind, as with the two "not found" codes; a code without a kind of
    // its own, such as a sharing violation, ends up as Other.
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
        {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
        {ERROR_ACCESS_DENIED, ErrorKind::PermissionDenied},
        {ERROR_ALREADY_EXISTS, ErrorKind::AlreadyExists},
        {ERROR_FILE_EXISTS, ErrorKind::AlreadyExists},
        {ERROR_INVALID_PARAMETER, ErrorKind::InvalidInput},
        {WAIT_TIMEOUT, ErrorKind::TimedOut},
        {ERROR_SHARING_VIOLATION, ErrorKind::Other},
    };
    for (const auto& c : cases) {
        Error e = error_from_code(c.code);
        EXPECT_EQ(e.kind, c.kind) << c.code;
        // For code 5 the message must end in " (os error 5)".
        const std::string suffix = " (os error " + std::to_string(c.code) + ")";
        // Must stop the test on failure: with a shorter message the unsigned subtraction below
        // would wrap and substr would throw. Strictly greater also proves that some text precedes
        // the suffix.
        ASSERT_GT(e.message.size(), suffix.size()) << e.message;
        EXPECT_EQ(e.message.substr(e.message.size() - suffix.size()), suffix) << e.message;
        // The system's text comes first, without its trailing line break.
        EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
    }
}

}  // namespace
}  // namespace tarnwick::platform::win32

// The qualified function name: from the signatures GCC, clang and MSVC give, and from this
// compiler's own std::source_location in the kinds of function that report.
#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "base/functionName.h"

namespace storage {

struct fileUplaod {};

std::string uploadSciImg(const fileUplaod&) { return base::qualifiedName(std::source_location::current().function_name()); }

class Worker {
public:
    std::string upload(int) const { return base::qualifiedName(std::source_location::current().function_name()); }
    std::string inLambda() {
        return [] { return base::qualifiedName(std::source_location::current().function_name()); }();
    }
};

template <class T>
std::string put(T) {
    return base::qualifiedName(std::source_location::current().function_name());
}

namespace {
std::string hidden() { return base::qualifiedName(std::source_location::current().function_name()); }
}  // namespace

std::string callHidden() { return hidden(); }

}  // namespace storage

TEST(QualifiedName, FromThisCompilersSourceLocation) {
    EXPECT_EQ(storage::uploadSciImg({}), "storage::uploadSciImg");
    EXPECT_EQ(storage::Worker().upload(1), "storage::Worker::upload");
    EXPECT_EQ(storage::Worker().inLambda(), "storage::Worker::inLambda");
    // Template arguments stay when the compiler writes them into the name (MSVC); GCC and clang
    // write them after the parameters.
    std::string t = storage::put(std::string());
    EXPECT_TRUE(t == "storage::put" || t.starts_with("storage::put<")) << t;
    // The anonymous namespace is spelled by each compiler its own way; what counts is that the
    // function's name ends the text and no signature is left.
    std::string h = storage::callHidden();
    EXPECT_TRUE(h.starts_with("storage::") && h.ends_with("::hidden")) << h;
}

TEST(QualifiedName, FromEachCompilersSignatures) {
    struct Case {
        const char* signature;
        const char* name;
    } cases[] = {
        // GCC
        {"void storage::uploadSciImg(const fileUplaod&)", "storage::uploadSciImg"},
        {"std::optional<std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > > "
         "aliyunlog::LogClient::InitLogParam(const std::string&)",
         "aliyunlog::LogClient::InitLogParam"},
        {"std::string storage::Worker::upload(int) const", "storage::Worker::upload"},
        {"std::string storage::put(T) [with T = std::__cxx11::basic_string<char>]", "storage::put"},
        {"storage::Worker::inLambda()::<lambda()>", "storage::Worker::inLambda"},
        {"void aliyunlog::{anonymous}::report(std::string)", "aliyunlog::{anonymous}::report"},
        {"int main()", "main"},
        {"bool ns::C::operator()(int) const", "ns::C::operator()"},
        {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
        {"ns::C::C(int)", "ns::C::C"},
        // clang
        {"void storage::uploadSciImg(const fileUplaod &)", "storage::uploadSciImg"},
        {"const char *storage::name(int)", "storage::name"},
        {"std::string storage::put(T) [T = std::string]", "storage::put"},
        {"auto storage::Worker::inLambda()::(anonymous class)::operator()() const", "storage::Worker::inLambda"},
        {"void aliyunlog::(anonymous namespace)::report(std::string)", "aliyunlog::(anonymous namespace)::report"},
        // MSVC
        {"void __cdecl storage::uploadSciImg(const struct storage::fileUplaod &)", "storage::uploadSciImg"},
        {"class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > __thiscall "
         "storage::Worker::upload(int) const",
         "storage::Worker::upload"},
        {"auto __cdecl storage::Worker::inLambda::<lambda_1>::operator ()(void) const", "storage::Worker::inLambda"},
        {"class std::basic_string<char> __cdecl storage::put<class std::basic_string<char>>(class std::basic_string<char>)",
         "storage::put<class std::basic_string<char>>"},
        // Not a signature: unchanged.
        {"storage::uploadSciImg", "storage::uploadSciImg"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::qualifiedName(c.signature), c.name) << c.signature;
}

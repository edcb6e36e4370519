/*
 * Builds errors from system codes of several categories, from the fixed factories and from a text
 * with a named code, then reads back their text, code and kind. The rule behind the checks is that
 * callers tell failures apart by code or kind, while the text is free to gain a prefix. The tests
 * share no state and need no order.
 */
#include "ostrel/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <asio/error.hpp>

namespace {

using ostrel::Error;

TEST(Error, FdExhaustionIsToldApartWhateverCategoryTheCodeCameIn) {
  // asio reports errno values in its own category; the standard ones come from the C library.
  const std::error_code emfileAsio(EMFILE, asio::error::get_system_category());
  const std::error_code enfileStd(ENFILE, std::system_category());
  // The same condition as EMFILE in a third category: comparing whole codes would miss it, since
  // equality of std::error_code includes the category.
  const std::error_code emfileGeneric = std::make_error_code(std::errc::too_many_files_open);
  for (const std::error_code& ec : {emfileAsio, enfileStd, emfileGeneric}) {
    Error e = Error::system("accept", ec);
    EXPECT_TRUE(e.isFdExhaustion()) << ec.category().name() << " " << ec.value();
    EXPECT_EQ(e.message(), "accept: " + ec.message());
  }
  // The asio category is replaced by the standard one, so the stored code compares equal to
  // standard system codes.
  EXPECT_EQ(Error::system("", emfileAsio).code().category(), std::system_category());
  // Same category as the first case above, so it is the errno value that decides.
  EXPECT_FALSE(Error::system("connect", std::error_code(ECONNREFUSED, asio::error::get_system_category()))
                   .isFdExhaustion());
  EXPECT_FALSE(Error::eof().isFdExhaustion());
}

TEST(Error, EmptyMeansNoFailureAndKindsKeepTheirTexts) {
  EXPECT_FALSE(Error{});
  EXPECT_TRUE(Error("x"));
  EXPECT_EQ(Error::eof().message(), "EOF");
  EXPECT_EQ(Error::unexpectedEof().message(), "unexpected EOF");
  EXPECT_EQ(Error::timeout().message(), "i/o timeout");
  EXPECT_TRUE(Error::timeout().isTimeout());
  EXPECT_EQ(fmt::format("{}", Error::closed()), "use of closed network connection");
}

TEST(Error, NamedFailuresAreToldApartByCodeAndKeepTheirTexts) {
  const Error full("[udp]too many associations", ostrel::Errc::TooManyAssociations);
  EXPECT_TRUE(full);
  // A named code brings no kind of its own, so code() is the way to recognise it.
  EXPECT_EQ(full.kind(), Error::Kind::Other);
  EXPECT_EQ(full.code(), ostrel::Errc::TooManyAssociations);
  EXPECT_NE(full.code(), ostrel::Errc::PacketTooSmall);
  EXPECT_EQ(full.code().category().name(), std::string("ostrel"));
  EXPECT_EQ(full.message(), "[udp]too many associations");
  EXPECT_FALSE(full.isFdExhaustion());
  // A prefix changes the text only.
  const Error where = full.prefixed("get");
  EXPECT_EQ(where.message(), "get: [udp]too many associations");
  EXPECT_EQ(where.code(), ostrel::Errc::TooManyAssociations);
  // The kind survives a prefix too, and a timed_out code from the system stays of kind System.
  EXPECT_EQ(Error::system("read", std::make_error_code(std::errc::timed_out)).prefixed("x").kind(),
            Error::Kind::System);
}

}  // namespace

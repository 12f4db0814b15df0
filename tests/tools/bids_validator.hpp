// The official BIDS validator's verdict on a dataset, for the tests that write one: no error
// and a zero status; the test is skipped where scripts/bids-validator.sh installed none.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run_program.hpp"

namespace kestio_nifti_test {

inline void expectValidDataset(const std::string& root, const std::filesystem::path& dir) {
  if (access(KEST_BIDS_VALIDATOR, X_OK) != 0) {
    GTEST_SKIP() << "no bids-validator at " KEST_BIDS_VALIDATOR " (scripts/bids-validator.sh)";
  }
  const kest::test::Outcome valid = kest::test::runProgram({KEST_BIDS_VALIDATOR, root}, dir);
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out.find("[ERR]"), std::string::npos) << valid.out;
}

}  // namespace kestio_nifti_test

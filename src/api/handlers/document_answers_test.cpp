// The document's success statuses as the route tests read them: a request path finds its route
// (a literal segment before a templated one), and the routes whose handlers answer 201 or 204
// declare that status.
#include "src/api/handlers/document_answers_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolm::api::apitest {
namespace {

TEST(DocumentAnswers, RequestPathsFindTheirDeclaredStatuses) {
  struct Case {
    const char* method;
    const char* path;
    std::set<int> declared;
  };
  for (const Case& c : {Case{"POST", "/workspaces", {201}}, Case{"GET", "/workspaces/w1", {201}},
                        Case{"POST", "/directories", {201}}, Case{"DELETE", "/tasks", {204}},
                        Case{"POST", "/tasks/t1/cancel", {204}}, Case{"GET", "/files/m1/thumbnail", {200}},
                        Case{"GET", "/files/m1/a", {200}}, Case{"PUT", "/token", {204}}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::set<int>* declared = declaredSuccessStatuses(c.method, c.path);
    ASSERT_NE(declared, nullptr);
    EXPECT_EQ(*declared, c.declared);
  }
  EXPECT_EQ(declaredSuccessStatuses("GET", "/no/such/route"), nullptr);
  EXPECT_EQ(declaredSuccessStatuses("PATCH", "/workspaces"), nullptr);
}

}  // namespace
}  // namespace tolm::api::apitest

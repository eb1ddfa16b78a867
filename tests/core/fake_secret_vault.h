#pragma once
// A SecretVault for unit tests: every operation waits until the test answers it, so a test can
// hold the keyring "slow", make it refuse a step, or drop the program before it answers.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/model/secret_vault.h"

namespace kivotra::model::testing {

class FakeSecretVault final : public SecretVault {
 public:
  struct Op {
    std::string kind;  // "store", "lookup", "clear"
    std::string id;
    std::string secret;
    std::function<void()> answer;
  };

  void probe(std::function<void(const Availability&)> done) override { probeDone = done; }
  void answerProbe(bool available, std::string reason = "fake keyring") {
    auto done = std::exchange(probeDone, {});
    done({available, std::move(reason)});
  }

  void store(const std::string& id, const std::string& label, const std::string& secret,
             Done done) override {
    labels[id] = label;
    ops.push_back({"store", id, secret, [this, id, secret, done] {
                     if (failStore) return done(*failStore);
                     items[id] = secret;
                     done(std::nullopt);
                   }});
  }
  void lookup(const std::string& id, std::function<void(const Lookup&)> done) override {
    ops.push_back({"lookup", id, "", [this, id, done] {
                     if (failLookup) return done(Lookup{false, "", *failLookup});
                     auto found = items.find(id);
                     if (found == items.end()) return done(Lookup{});
                     done(Lookup{true, found->second, std::nullopt});
                   }});
  }
  void clear(const std::string& id, Done done) override {
    ops.push_back({"clear", id, "", [this, id, done] {
                     if (failClear) return done(*failClear);
                     items.erase(id);
                     done(std::nullopt);
                   }});
  }

  // "store a sk-1, lookup b": what waits for an answer, in order.
  std::string waiting() const {
    std::string out;
    for (const Op& op : ops) {
      if (!out.empty()) out += ", ";
      out += op.kind + " " + op.id + (op.secret.empty() ? "" : " " + op.secret);
    }
    return out;
  }
  // Answers the oldest operation (which may start others).
  void answerNext() {
    Op op = std::move(ops.front());
    ops.pop_front();
    op.answer();
  }
  void answerAll() {
    while (!ops.empty())
      answerNext();
  }

  std::function<void(const Availability&)> probeDone;
  std::deque<Op> ops;
  std::map<std::string, std::string> items;  // config id → secret
  std::map<std::string, std::string> labels;
  std::optional<std::string> failStore, failLookup, failClear;
};

}  // namespace kivotra::model::testing

/*
 * Stores, finds and removes API keys in the Secret Service through libsecret's asynchronous calls.
 * A probe must succeed first: it opens the service and marks the vault usable, and until then the
 * other operations answer with an error from the main loop. Each libsecret call carries a heap
 * record with the caller's callback and a shared flag, and the completion handler frees that
 * record in the end. Destroying the vault clears the flag and cancels, so late completions clean
 * up without calling back.
 */
#include "host/secrets/libsecret_vault.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace kivotra::host {
namespace {

// Static, so the pointer given to libsecret stays valid for the whole run. With SECRET_SCHEMA_NONE
// the schema's name takes part in matching, so renaming it would hide the items already stored.
// The attribute names must stay the same as those passed to store, search and clear.
const SecretSchema* apiKeySchema() {
  static const SecretSchema schema = {"com.kivotra.app.ApiKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"config-id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"data-dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership: the error is freed here, so a caller must not free or read it afterwards. Null
// gives "unknown error".
std::string takeError(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Why no keyring can be reached without asking the bus, or nullopt.
std::optional<std::string> unreachable(const std::optional<std::filesystem::path>& dataDir) {
  // The setting is looked at first, so it wins over the other reasons. Only the exact texts "off"
  // and "0" count.
  const char* choice = std::getenv("KIVOTRA_KEYRING");
  if (choice && (std::string(choice) == "off" || std::string(choice) == "0"))
    return "turned off by KIVOTRA_KEYRING";
  if (!dataDir) return "this run keeps nothing";
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With an error_code, a path that is missing or cannot be read gives false instead of an
  // exception. With XDG_RUNTIME_DIR=/run/user/1000 the socket looked for is /run/user/1000/bus.
  std::error_code error;
  if (runtime && *runtime &&
      std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error))
    return std::nullopt;
  return "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
}

}  // namespace

struct LibsecretVault::Impl {
  std::string dataDir;
  // Set together with `service` by a successful probe and not reset, so a usable vault has a
  // service to search.
  bool usable = false;
  // Decided once at construction; a later change of the environment does not alter it.
  std::optional<std::string> whyNot;
  GCancellable* cancellable = g_cancellable_new();
  SecretService* service = nullptr;
  // Shared with every operation in flight: false once the vault is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // One operation in flight: its answer, and whether anyone still wants it.
  template <typename Answer>
  struct Op {
    std::shared_ptr<bool> alive;
    // May be followed only while `alive` is true; after that it points to freed memory.
    Impl* impl;
    Answer answer;
  };
  template <typename Answer>
  Op<Answer>* op(Answer answer) {
    // The completion handler that gets this pointer must delete it on every path.
    return new Op<Answer>{alive, this, std::move(answer)};
  }

  // Calls `work` from the main loop (an answer never comes before the call returns).
  static void later(std::function<void()> work) {
    // The heap copy outlives this call. The source runs once, and GLib then calls the destroy
    // function, which deletes the copy.
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

LibsecretVault::LibsecretVault(const std::optional<std::filesystem::path>& dataDir)
    : impl_(std::make_unique<Impl>()) {
  impl_->whyNot = unreachable(dataDir);
  if (dataDir) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(*dataDir, error);
    // The folder is matched as text, so different spellings must come out the same: "data/../keys"
    // given in /home/u becomes "/home/u/keys". If it cannot be made absolute, the path as given is
    // normalized.
    impl_->dataDir = (error ? *dataDir : absolute).lexically_normal().string();
  }
}

LibsecretVault::~LibsecretVault() {
  *impl_->alive = false;
  // The flag is cleared before cancelling, so each completion that follows finds it false and
  // leaves the vault alone.
  g_cancellable_cancel(impl_->cancellable);
  g_object_unref(impl_->cancellable);
  if (impl_->service) g_object_unref(impl_->service);
}

void LibsecretVault::probe(std::function<void(const Availability&)> done) {
  if (impl_->whyNot) {
    Availability answer{false, *impl_->whyNot};
    // Captures the answer by value and nothing of the vault.
    return Impl::later([done = std::move(done), answer] { done(answer); });
  }
  using Answer = std::function<void(const Availability&)>;
  // Opening a session asks the service itself (starting it when the bus can): a bus without a
  // keyring answers with an error here, not at the first key.
  secret_service_get(
      SECRET_SERVICE_OPEN_SESSION, impl_->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* op = static_cast<Impl::Op<Answer>*>(data);
        GError* error = nullptr;
        SecretService* service = secret_service_get_finish(result, &error);
        if (*op->alive) {
          if (service) {
            // The vault takes over the reference that the finish call returned; the destructor
            // drops it.
            op->impl->service = service;
            op->impl->usable = true;
            op->answer({true, "the Secret Service on the session bus"});
          } else {
            op->answer({false, "no keyring answers on the session bus: " + takeError(error)});
            // takeError has freed the error; without this the cleanup below would free it again.
            error = nullptr;
          }
        } else if (service) {
          // The service came after the vault was gone, so no one else will drop this reference.
          g_object_unref(service);
        }
        if (error) g_error_free(error);
        // `op` is not owned by the vault and `impl` is not touched after the answer, so the
        // callback may destroy the vault.
        delete op;
      },
      impl_->op<Answer>(std::move(done)));
}

void LibsecretVault::store(const std::string& configId, const std::string& label,
                           const std::string& secret, Done done) {
  if (!impl_->usable)
    return Impl::later([done = std::move(done)] { done(std::string("no keyring answers")); });
  // An item with the same attributes is replaced, so storing again under one config id changes the
  // key instead of adding a second. The null at the end closes the attribute list.
  secret_password_store(
      apiKeySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), impl_->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* op = static_cast<Impl::Op<Done>*>(data);
        GError* error = nullptr;
        gboolean stored = secret_password_store_finish(result, &error);
        if (*op->alive) {
          // A false result without an error is still a failure, and reads as "unknown error".
          if (stored && !error)
            op->answer(std::nullopt);
          else
            op->answer(takeError(error)), error = nullptr;
        }
        if (error) g_error_free(error);
        delete op;
      },
      impl_->op<Done>(std::move(done)), "application", kApplication, "config-id", configId.c_str(),
      "data-dir", impl_->dataDir.c_str(), nullptr);
}

namespace {

// One lookup in two searches: first without unlocking (a missing key never raises a password
// prompt), then, when an item is there, unlocking and loading it. A keyring that stays locked
// (its daemon started again, no one to type the password) then reads as locked, not as a key
// that was removed.
struct LookupSearch {
  // The search holds the flag and its own references but no pointer to the vault, which may go
  // away between the two searches.
  std::shared_ptr<bool> alive;
  GCancellable* cancellable;
  GHashTable* attributes;
  std::function<void(const model::SecretVault::Lookup&)> answer;
  bool unlocking = false;

  ~LookupSearch() {
    g_hash_table_unref(attributes);
    g_object_unref(cancellable);
  }

  void start(SecretService* service) {
    auto flags =
        unlocking
            ? static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS)
            : SECRET_SEARCH_NONE;
    // `this` is the callback's data, so the object has to stay alive until `done` deletes it.
    secret_service_search(service, apiKeySchema(), attributes, flags, cancellable,
                          &LookupSearch::done, this);
  }

  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* search = static_cast<LookupSearch*>(data);
    auto* service = reinterpret_cast<SecretService*>(source);
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service, result, &error);
    // Left without an error when the first search finds nothing: that is how a missing key differs
    // from a failure.
    model::SecretVault::Lookup answer;
    if (error) {
      answer.error = takeError(error);
    } else if (items && !search->unlocking) {
      // The first search only shows that an item exists. The same object then starts the second
      // search, so it is not deleted on this path.
      g_list_free_full(items, g_object_unref);
      // Checked before unlocking, so a vault that is gone raises no password prompt.
      if (!*search->alive) return delete search;
      search->unlocking = true;
      return search->start(service);
    } else if (items) {
      // If several items match, the first one is used.
      auto* item = static_cast<SecretItem*>(items->data);
      SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
      const gchar* text = value ? secret_value_get_text(value) : nullptr;
      if (!value)
        answer.error = "the keyring is locked (unlock it, e.g. by logging in to the desktop)";
      else if (!text)
        answer.error = "the keyring's item holds no text";
      else
        answer = {true, text, std::nullopt};
      // `text` points into `value`, so the reference is dropped only after the answer has been
      // built.
      if (value) secret_value_unref(value);
    } else if (search->unlocking) {
      // The first search saw an item and this one returned none, so it is reported as locked, not
      // as missing.
      answer.error = "the keyring is locked (unlock it, e.g. by logging in to the desktop)";
    }
    g_list_free_full(items, g_object_unref);
    if (*search->alive) search->answer(answer);
    delete search;
  }
};

}  // namespace

void LibsecretVault::lookup(const std::string& configId, std::function<void(const Lookup&)> done) {
  if (!impl_->usable) {
    return Impl::later([done = std::move(done)] {
      done(Lookup{false, "", std::string("no keyring answers")});
    });
  }
  // The values follow the order of the struct's fields. The extra reference on the cancellable is
  // the one its destructor drops.
  auto* search = new LookupSearch{
      impl_->alive, G_CANCELLABLE(g_object_ref(impl_->cancellable)),
      secret_attributes_build(apiKeySchema(), "application", kApplication, "config-id",
                              configId.c_str(), "data-dir", impl_->dataDir.c_str(), nullptr),
      std::move(done)};
  search->start(impl_->service);
}

void LibsecretVault::clear(const std::string& configId, Done done) {
  if (!impl_->usable)
    return Impl::later([done = std::move(done)] { done(std::string("no keyring answers")); });
  secret_password_clear(
      apiKeySchema(), impl_->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* op = static_cast<Impl::Op<Done>*>(data);
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);  // false without an error: nothing to clear
        if (*op->alive) {
          // Only an error counts as failure, so clearing the same key twice succeeds both times.
          if (error)
            op->answer(takeError(error)), error = nullptr;
          else
            op->answer(std::nullopt);
        }
        if (error) g_error_free(error);
        delete op;
      },
      impl_->op<Done>(std::move(done)), "application", kApplication, "config-id", configId.c_str(),
      "data-dir", impl_->dataDir.c_str(), nullptr);
}

}  // namespace kivotra::host

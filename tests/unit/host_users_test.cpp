// The users file: what is refused with its line, what authenticates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "temp_workdir.h"
#include "users.h"

namespace {

// The temporary stream is destroyed at the end of its statement, so the text is written out before
// the mode is set. Setting the mode explicitly overrides the umask and also the mode left by an
// earlier call on the same path: the 0644 case below is followed by cases that need 0600 again.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

TEST(Users, AddedUsersAuthenticateByPasswordAndKeyAndSurviveTheFile) {
    plc_test::TempWorkdir dir;
    const std::string file = (dir.path() / "users.toml").string();
    host::UserStore store;
    std::string error;
    ASSERT_TRUE(store.add("alice", host::Role::operator_role, "correct horse", error)) << error;
    ASSERT_TRUE(store.add("bob", host::Role::viewer, "battery staple", error)) << error;
    // A taken name is refused even with another role and password. The checks on alice after the
    // reload show that the refused call left her first role and password in place.
    EXPECT_FALSE(store.add("alice", host::Role::engineer, "another one", error));
    EXPECT_FALSE(store.add("eve", host::Role::engineer, "short", error)) << "a password of fewer than 8 characters";
    auto key = store.add_key("alice", error);
    ASSERT_TRUE(key) << error;
    ASSERT_TRUE(store.save(file, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second store, so that the checks below rest on what the file holds and not on the memory
    // of the first.
    host::UserStore loaded;
    ASSERT_TRUE(loaded.load(file, error)) << error;
    auto a = loaded.authenticate("alice", "correct horse");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->user, "alice");
    EXPECT_EQ(a->role, host::Role::operator_role);
    // This is bob's valid password, so the refusal shows that a password counts only for its own
    // user.
    EXPECT_FALSE(loaded.authenticate("alice", "battery staple"));
    EXPECT_FALSE(loaded.authenticate("nobody", "correct horse"));
    auto k = loaded.authenticate_key(*key);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->user, "alice");
    std::string wrong = *key;
    // Swaps the last character for one that surely differs, keeping the length and everything
    // before it; "garbage" below covers a string of another shape.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_FALSE(loaded.authenticate_key(wrong));
    EXPECT_FALSE(loaded.authenticate_key("garbage"));
    // The key itself is not in the file, only its hash.
    std::string text((std::istreambuf_iterator<char>(std::ifstream(file).rdbuf())), {});
    // Only the key from its tenth character on is searched for, so its first nine may appear in
    // the file.
    EXPECT_EQ(text.find(key->substr(9)), std::string::npos);

    ASSERT_TRUE(loaded.set_password("bob", "new password", error));
    EXPECT_TRUE(loaded.authenticate("bob", "new password"));
    ASSERT_TRUE(loaded.remove("bob", error));
    EXPECT_FALSE(loaded.authenticate("bob", "new password"));
    EXPECT_FALSE(loaded.remove("bob", error));
}

TEST(Users, AnUnsoundFileIsRefusedNamingItsLine) {
    plc_test::TempWorkdir dir;
    const std::string file = (dir.path() / "users.toml").string();
    // A sound hash to build the cases from.
    host::UserStore maker;
    std::string error;
    ASSERT_TRUE(maker.add("x", host::Role::viewer, "a password", error));
    const std::string good = maker.users()[0].password_hash;
    std::string weak = good;
    // Cuts from "m=" up to the first comma, so "m=1024,t=3" would become "m=8,t=3". Only the
    // memory cost changes; this relies on "m=" standing before the first comma.
    weak.replace(weak.find("m="), weak.find(',') - weak.find("m="), "m=8");
    struct Case {
        const char *what;
        std::string text;
        mode_t mode;
        // Matched as a substring. Positions are line:column counted from 1: in `password = "` the
        // opening quote is column 12, hence 4:12. Editing a case's text can move them.
        std::string expected;  // in the error
    } cases[] = {
        {"plain password", "[[user]]\nname = \"a\"\nrole = \"viewer\"\npassword = \"secret123\"\n", 0600,
         "users.toml:4:12: password is a plain password"},
        {"not Argon2id", "[[user]]\nname = \"a\"\nrole = \"viewer\"\npassword = \"$6$salt$abcdef\"\n", 0600,
         "users.toml:4:12: password is a weak hash"},
        {"weak Argon2id", "[[user]]\nname = \"a\"\nrole = \"viewer\"\npassword = \"" + weak + "\"\n", 0600,
         "users.toml:4:12: password is a weak hash"},
        {"unknown role", "[[user]]\nname = \"a\"\nrole = \"admin\"\npassword = \"" + good + "\"\n", 0600,
         "users.toml:3:8: unknown role 'admin'"},
        {"readable by others", "[[user]]\nname = \"a\"\nrole = \"viewer\"\npassword = \"" + good + "\"\n", 0644,
         "readable or writable by group or others"},
        {"twice", "[[user]]\nname = \"a\"\nrole = \"viewer\"\npassword = \"" + good + "\"\n[[user]]\nname = \"a\"\n"
                  "role = \"viewer\"\npassword = \"" + good + "\"\n", 0600, "users.toml:5:1: user 'a' is there twice"},
        {"no role", "[[user]]\nname = \"a\"\npassword = \"" + good + "\"\n", 0600, "has no role"},
        {"unknown key", "[[user]]\nname = \"a\"\nrole = \"viewer\"\npin = 1\npassword = \"" + good + "\"\n", 0600,
         "users.toml:4:7: unknown key 'pin'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.text, c.mode);
        host::UserStore store;
        EXPECT_FALSE(store.load(file, error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    // The counterpart of the cases: the same hash with a known role and mode 0600 loads, so the
    // hash itself is not what got them refused.
    write_file(file, "[[user]]\nname = \"a\"\nrole = \"viewer\"\npassword = \"" + good + "\"\n");
    host::UserStore store;
    EXPECT_TRUE(store.load(file, error)) << error;
    std::filesystem::remove(file);
    EXPECT_TRUE(store.load(file, error, true)) << "a missing file is an empty store when allowed";
    EXPECT_FALSE(store.load(file, error, false));
}

}  // namespace

namespace {

TEST(Users, TheDefaultFileIsTheServicesCredentialWhenThereIsOne) {
    plc_test::TempWorkdir dir;
    // With no credential in play, the file lies beside the configuration file, or in the directory
    // of the second argument when the first is empty.
    EXPECT_EQ(host::default_users_file("/etc/plc-host/plc-host.toml", ""), "/etc/plc-host/users.toml");
    EXPECT_EQ(host::default_users_file("", "/var/lib/plc-host"), "/var/lib/plc-host/users.toml");
    // The directory is still empty here, so setting the variable alone must not change the answer.
    setenv("CREDENTIALS_DIRECTORY", dir.path().c_str(), 1);
    EXPECT_EQ(host::default_users_file("/etc/plc-host/plc-host.toml", ""), "/etc/plc-host/users.toml")
        << "no credential of that name";
    // An empty file is enough: its presence decides the path, not its content.
    write_file((dir.path() / "users.toml").string(), "");
    EXPECT_EQ(host::default_users_file("/etc/plc-host/plc-host.toml", ""), (dir.path() / "users.toml").string());
    // The environment belongs to the whole process, so a variable left set would reach later
    // tests.
    unsetenv("CREDENTIALS_DIRECTORY");
}

}  // namespace

// What plc-host hands libpq for a [history] database URL: the URL's own
// settings, a certificate check for a server beyond loopback, bounded
// connects, and the password only from a file nobody else may read (or a
// systemd credential), never from the URL.
#include <gtest/gtest.h>

#if defined(PLC_HOST_HAVE_POSTGRES)

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "postgres_connection.h"
#include "temp_workdir.h"

namespace {

using host::records::postgres_parameters;
using host::records::StoreLocation;

std::map<std::string, std::string> parameters(const StoreLocation &where, std::string &error) {
    std::vector<std::string> k, v;
    std::map<std::string, std::string> out;
    if (!postgres_parameters(where, k, v, error)) return out;
    for (std::size_t i = 0; i < k.size(); ++i) out[k[i]] = v[i];
    return out;
}

struct UrlCase {
    const char *url;
    const char *sslmode;  // expected; "" for none given (libpq's default)
    const char *error;    // part of the error; nullptr when accepted
};

TEST(PostgresParameters, TakeTheUrlsSettingsAndCheckAServerBeyondLoopback) {
    const UrlCase cases[] = {
        {"postgresql://plc@127.0.0.1:5433/plant", "", nullptr},
        {"postgresql://plc@localhost/plant", "", nullptr},
        {"postgresql:///plant?host=/run/postgresql", "", nullptr},
        {"postgresql://plc@db.plant/plant", "verify-full", nullptr},
        {"postgresql://plc@127.0.0.1,db.plant/plant", "verify-full", nullptr},
        {"postgresql://plc@db.plant/plant?sslmode=require", "require", nullptr},
        {"postgres://plc@db.plant/plant?connect_timeout=2", "verify-full", nullptr},
        {"postgresql://plc:s3cret@db.plant/plant", nullptr, "holds a password"},
        {"postgresql://plc@db.plant/plant?password=s3cret", nullptr, "holds a password"},
        {"postgresql://plc@db.plant/plant?colour=blue", nullptr, "not a PostgreSQL URL"},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        const auto p = parameters(StoreLocation(c.url, "0A0B"), error);
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << "the error repeats the password: " << error;
            EXPECT_TRUE(p.empty());
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(p.count("password"), 0u);
        EXPECT_EQ(p.count("sslmode") ? p.at("sslmode") : "", c.sslmode);
        // Bounded: a server that does not answer cannot hold the writer long.
        ASSERT_TRUE(p.count("connect_timeout"));
        EXPECT_EQ(p.at("connect_timeout"), std::string(c.url).find("connect_timeout=2") != std::string::npos ? "2" : "5");
        EXPECT_EQ(p.at("keepalives"), "1");
    }
    std::string error;
    const auto p = parameters(StoreLocation("postgresql://plc@db.plant:5433/plant"), error);
    EXPECT_EQ(p.at("user"), "plc");
    EXPECT_EQ(p.at("host"), "db.plant");
    EXPECT_EQ(p.at("port"), "5433");
    EXPECT_EQ(p.at("dbname"), "plant");
}

TEST(PostgresParameters, ThePasswordComesFromAFileNobodyElseMayReadOrFromACredential) {
    plc_test::TempWorkdir dir;
    const std::string file = (dir.path() / "pw").string();
    std::ofstream(file) << "s3cret\n";
    const std::string url = "postgresql://plc@127.0.0.1/plant";
    std::string error;

    ::chmod(file.c_str(), 0600);
    auto p = parameters(StoreLocation(url, "0A0B", file), error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(p["password"], "s3cret") << "the line's end is not part of it";

    ::chmod(file.c_str(), 0640);
    p = parameters(StoreLocation(url, "0A0B", file), error);
    EXPECT_NE(error.find("may be read by others"), std::string::npos) << error;
    EXPECT_TRUE(p.empty());

    error.clear();
    p = parameters(StoreLocation(url, "0A0B", file + ".missing"), error);
    EXPECT_NE(error.find("cannot read the password file"), std::string::npos) << error;

    // A systemd credential, when no file is named.
    std::ofstream(dir.path() / "plc-history-password") << "from-systemd";
    ::setenv("CREDENTIALS_DIRECTORY", dir.path().c_str(), 1);
    error.clear();
    p = parameters(StoreLocation(url, "0A0B"), error);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ASSERT_EQ(error, "");
    EXPECT_EQ(p["password"], "from-systemd");
    // Without either, libpq's own PGPASSWORD or ~/.pgpass apply: nothing is set here.
    p = parameters(StoreLocation(url, "0A0B"), error);
    EXPECT_EQ(p.count("password"), 0u);
}

}  // namespace

#endif

// The built-in playbooks: each one passes Ansible's syntax check, and the parts of the Windows
// playbooks that can run on Linux (the keytool command lines of PaperCut, the keystore lookup,
// the Windows file names) are rendered and run here by the real ansible-playbook and keytool.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "src/ansible/runner.h"
#include "src/ansible/yaml.h"
#include "src/base/files.h"
#include "src/base/process.h"
#include "src/deployment/builtin.h"
#include "tests/support/testsupport.h"

namespace tarnwick::deployment {
namespace {

namespace json = boost::json;
using tarnwick::testing::TempDir;

// Runs one command through the program's own Ansible runner under a five-minute limit and hands
// back its output. If the runner itself fails, the expectation is recorded, "" is returned and
// *exit_code stays as the caller set it, so callers start it at -1 and then expect 0. A non-zero
// exit is not a failure here: the caller has to check the code.
std::string RunAnsibleProgram(const std::vector<std::string>& argv, const std::string& work,
                              int* exit_code = nullptr) {
  ansible::AnsibleRun run;
  run.argv = argv;
  // Without this setting colour codes could end up in the output that failing expectations print.
  run.env = {{"ANSIBLE_NOCOLOR", "1"}};
  auto r = ansible::RunAnsible(base::Context::Background().WithTimeout(std::chrono::minutes(5)),
                               run, work);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
  if (!r) return "";
  if (exit_code) *exit_code = r->exit_code;
  return r->output;
}

// Runs a helper tool that has to succeed. Standard error is merged into stdout_text, so a failed
// expectation shows the tool's own message. The expectations are non-fatal: after a non-zero exit
// the caller still receives the text and carries on.
std::string Program(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.combine_output = true;
  auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::minutes(2)), o);
  EXPECT_TRUE(r.ok());
  if (!r) return "";
  EXPECT_TRUE(r->success()) << r->stdout_text;
  return r->stdout_text;
}

TEST(BuiltinPlaybooks, ExactlyTheFiveAndTheRestoreShipAndEachPassesTheSyntaxCheck) {
  std::vector<std::string_view> want = {"iwmc.yaml",
                                        "linux-restore.yaml",
                                        "linux.yaml",
                                        "papercut-phase1.yaml",
                                        "papercut-phase2.yaml",
                                        "windows.yaml"};
  // Comparing whole vectors pins the order as well as the set, so a playbook added to the program
  // fails here until the list above names it.
  EXPECT_EQ(BuiltinPlaybookNames(), want);
  EXPECT_FALSE(BuiltinPlaybook("moodle_crt_automation.yaml"));
  EXPECT_FALSE(BuiltinPlaybook("launchpad-phase2.yaml"));

  TempDir dir;
  // One variables file serves every playbook in the loop. It defines just target, the same name as
  // the single inventory host.
  std::string vars =
      dir.Write("vars.yaml", ansible::UnsafeYAML(json::object{{"target", "host-01"}}));
  for (auto name : want) {
    auto data = BuiltinPlaybook(name);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(data) << name;
    std::string path = dir.Write(std::string(name), std::string(*data));
    int code = -1;
    // The trailing comma in "host-01," makes Ansible read the argument as a list of hosts instead
    // of the path of an inventory file.
    std::string out = RunAnsibleProgram(
        {"ansible-playbook", "-i", "host-01,", "--syntax-check", path, "--extra-vars", "@" + vars},
        dir / "work", &code);
    EXPECT_EQ(code, 0) << name << "\n" << out;
  }
}

// Renders the play variables of a built-in playbook on localhost with the given extra
// variables (written the way the adapter writes them) and returns the named variables.
class PlayVars : public ::testing::Test {
 protected:
  // Loads the playbook's own vars through vars_files in a small local play, has Ansible write the
  // requested variables to a file as one JSON object, and parses that file. Extra variables
  // outrank vars_files, so a value in extra replaces the playbook's variable of the same name. The
  // playbook's tasks are not run.
  json::object Render(std::string_view playbook, const json::object& extra,
                      const std::vector<std::string>& names) {
    std::string vars_json = PlayVarsOf(playbook);
    std::string exprs;
    // Builds the inside of a Jinja dictionary: for keystore_path and cer_path it gives
    // 'keystore_path': keystore_path, 'cer_path': cer_path, with a comma left at the end, which
    // Jinja accepts. Each name must therefore be a plain variable name.
    for (const auto& n : names) exprs += "'" + n + "': " + n + ", ";
    std::string out = dir_ / "rendered.json";
    std::string play = dir_.Write("render.yaml",
                                  "- hosts: localhost\n"
                                  "  connection: local\n"
                                  "  gather_facts: false\n"
                                  "  vars_files: ['" +
                                      vars_json +
                                      "']\n"
                                      "  tasks:\n"
                                      "    - ansible.builtin.copy:\n"
                                      "        content: \"{{ {" +
                                      exprs +
                                      "} | to_json }}\"\n"
                                      "        dest: '" +
                                      out + "'\n");
    std::string ev = dir_.Write("extra.yaml", ansible::UnsafeYAML(extra));
    int code = -1;
    std::string log =
        RunAnsibleProgram({"ansible-playbook", "-i", "localhost,", play, "--extra-vars", "@" + ev},
                          dir_ / "work", &code);
    // Non-fatal, since gtest's ASSERT macros need a function returning void. If the output file
    // cannot be read, the caller gets an empty object.
    EXPECT_EQ(code, 0) << log;
    auto text = base::ReadFile(out);
    if (!text) return {};
    return json::parse(*text).as_object();
  }

  // The `vars` of the playbook's play, as a JSON file Ansible reads as a vars file.
  std::string PlayVarsOf(std::string_view playbook) {
    // The name must be that of a built-in playbook, as the lookup is dereferenced unchecked. The
    // vars of the first play alone are extracted. Their template expressions are copied as plain
    // text and are rendered later, when Ansible uses the variables in the play that loads this
    // file.
    std::string src = dir_.Write(std::string(playbook), std::string(*BuiltinPlaybook(playbook)));
    std::string out = dir_ / (std::string(playbook) + ".vars.json");
    base::ProcessOptions o;
    o.argv = {"python3", "-c",
              "import json,sys,yaml\n"
              "json.dump(yaml.safe_load(open(sys.argv[1]))[0]['vars'], open(sys.argv[2], 'w'))",
              src, out};
    auto r = base::RunProcess(base::Context::Background(), o);
    EXPECT_TRUE(r && r->success());
    return out;
  }

  // gtest builds a new fixture for each test, so tests share no files. Within one test the helpers
  // reuse fixed names such as extra.yaml and rendered.json, so the calls have to run one after
  // another.
  TempDir dir_;
};

TEST_F(PlayVars, WindowsFileNamesSpellTheWildcardOut) {
  for (auto playbook :
       {"windows.yaml", "iwmc.yaml", "papercut-phase1.yaml", "papercut-phase2.yaml"}) {
    // Windows does not allow an asterisk in a file name, so file_base has to turn *.example.com
    // into wildcard.example.com in all four playbooks.
    auto got =
        Render(playbook, {{"target", "localhost"}, {"domain", "*.example.com"}}, {"file_base"});
    EXPECT_EQ(json::value_to<std::string>(got["file_base"]), "wildcard.example.com") << playbook;
  }
}

TEST_F(PlayVars, PhaseTwoFindsTheKeystoreOfAnEarlierYear) {
  // Phase 1 ran in 2026; phase 2 runs after New Year. The newest keystore of any year wins.
  struct Case {
    const char* name;
    json::array files;
    // The expected keystore path. In the second case the older file comes first in the list, so an
    // expression that took the first element would return the 2025 path and fail.
    std::string want;
  } cases[] = {
      {"only last year's",
       {json::object{{"path", "D:\\certificates\\2026\\pc.example.com.jks"},
                     {"lastwritetime", 1798700000.5}}},
       "D:\\certificates\\2026\\pc.example.com.jks"},
      {"newest of two",
       {json::object{{"path", "D:\\certificates\\2025\\pc.example.com.jks"},
                     {"lastwritetime", 1767000000.0}},
        json::object{{"path", "D:\\certificates\\2026\\pc.example.com.jks"},
                     {"lastwritetime", 1798700000.5}}},
       "D:\\certificates\\2026\\pc.example.com.jks"},
  };
  for (const auto& c : cases) {
    // keystore_search stands in for the result of a file search, with a path and a lastwritetime
    // for each file. Passing it as an extra variable lets the selection expression run with no
    // Windows host.
    auto got = Render("papercut-phase2.yaml",
                      {{"target", "localhost"},
                       {"domain", "pc.example.com"},
                       {"keystore_search", json::object{{"files", c.files}}}},
                      {"keystore_path", "cer_path"});
    EXPECT_EQ(json::value_to<std::string>(got["keystore_path"]), c.want) << c.name;
    // cer_path has to follow the chosen keystore: same folder and base name, with .cer in place of
    // .jks. Both cases pick the 2026 keystore and so share one expected value.
    EXPECT_EQ(json::value_to<std::string>(got["cer_path"]),
              "D:\\certificates\\2026\\pc.example.com.cer")
        << c.name;
  }
}

// keytool from the PaperCut playbooks, run on Linux with the playbooks' own argument lists
// (only the Windows paths are replaced by local ones).
class PaperCutKeytool : public PlayVars {
 protected:
  // Runs keytool with the argument list that the playbook keeps in the variable named by list, for
  // example keytool_genkey_args. The command module takes argv without a shell, so this covers
  // Ansible's rendering of the arguments and keytool's parsing of them. The password is also put
  // in keytool's environment. extra is taken by value because target is added to it.
  int RunKeytool(std::string_view playbook, const std::string& list, json::object extra,
                 std::string* log = nullptr) {
    std::string vars_json = PlayVarsOf(playbook);
    std::string play =
        dir_.Write("keytool.yaml",
                   "- hosts: localhost\n"
                   "  connection: local\n"
                   "  gather_facts: false\n"
                   "  vars_files: ['" +
                       vars_json +
                       "']\n"
                       "  tasks:\n"
                       "    - ansible.builtin.command:\n"
                       "        argv: \"{{ ['keytool'] + " +
                       list +
                       " }}\"\n"
                       "      environment:\n"
                       "        TARNWICK_KEYSTORE_PASSWORD: \"{{ application_password }}\"\n");
    extra["target"] = "localhost";
    std::string ev = dir_.Write("extra.yaml", ansible::UnsafeYAML(extra));
    int code = -1;
    std::string out =
        RunAnsibleProgram({"ansible-playbook", "-i", "localhost,", play, "--extra-vars", "@" + ev},
                          dir_ / "work", &code);
    // Filled on failure too, so the caller's assertion can print what Ansible and keytool said.
    if (log) *log = out;
    return code;
  }
};

TEST_F(PaperCutKeytool, PhaseOneMakesTheRequestAndPhaseTwoImportsTheCertificate) {
  // A password that a shell or a template would change, an organisation with a comma.
  const std::string password = "p$ss \"w'rd\" {{ lookup('pipe','id') }}";
  struct Case {
    const char* name;
    // A json::value, not an array, so that a case can pass null. Null and an empty list both have
    // to fall back to the domain as the single DNS name.
    json::value sans;
    std::string organisation, ou;
    // Written as openssl's oneline format prints it, with quotes around values that hold a comma,
    // a semicolon, a plus or a leading hash. An empty ou has to leave the OU part out altogether.
    std::string want_subject;
    // The domain goes first and is not repeated: b.example.com, pc.example.com in the input
    // becomes pc.example.com, b.example.com in the request.
    std::string want_san;
  } cases[] = {
      {"no SAN list", nullptr, "Example, Inc.", "IT",
       "C = GB, ST = Shire, L = Town, O = \"Example, Inc.\", OU = IT, CN = pc.example.com",
       "DNS:pc.example.com"},
      {"empty SAN list", json::array{}, "Example; Ltd + Co", "",
       "C = GB, ST = Shire, L = Town, O = \"Example; Ltd + Co\", CN = pc.example.com",
       "DNS:pc.example.com"},
      {"two names, common name not first", json::array{"b.example.com", "pc.example.com"},
       "#Hash \"Quoted\" ", "Ops",
       "C = GB, ST = Shire, L = Town, O = \"#Hash \\\"Quoted\\\" \", OU = Ops, CN = pc.example.com",
       "DNS:pc.example.com, DNS:b.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new keystore, because keytool refuses to generate a key under an alias
    // that already exists. The files of the last case stay in place for phase 2 below.
    std::string ks = dir_ / "pc.jks", csr = dir_ / "pc.csr";
    ::unlink(ks.c_str());
    ::unlink(csr.c_str());
    json::object extra{{"domain", "pc.example.com"},
                       {"sans", c.sans},
                       {"application_password", password},
                       {"subject_organisation", c.organisation},
                       {"subject_ou", c.ou},
                       {"subject_locality", "Town"},
                       {"subject_province", "Shire"},
                       {"subject_country", "GB"},
                       {"keystore_path", ks},
                       {"csr_path", csr}};
    std::string log;
    // The order matters: the second command builds the request from the key pair that the first
    // one stored in the keystore.
    ASSERT_EQ(RunKeytool("papercut-phase1.yaml", "keytool_genkey_args", extra, &log), 0) << log;
    ASSERT_EQ(RunKeytool("papercut-phase1.yaml", "keytool_certreq_args", extra, &log), 0) << log;
    // openssl reads the request back, so the check does not depend on keytool's own view of what
    // it wrote.
    std::string text =
        Program({"openssl", "req", "-in", csr, "-noout", "-text", "-nameopt", "oneline"});
    // The newline ties the match to the end of the line, so an extra part after the common name
    // fails. The SAN check below ends the same way.
    EXPECT_NE(text.find("Subject: " + c.want_subject + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.want_san + "\n"), std::string::npos) << text;
  }

  // Phase 2 imports a certificate for the last request into the same keystore.
  std::string ca_key = dir_ / "ca.key", ca = dir_ / "ca.pem", cer = dir_ / "pc.cer";
  Program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
           ca, "-subj", "/CN=Test CA", "-days", "2"});
  // Signs the request left by the last case. keytool accepts the result as a reply only if its
  // public key matches the private key still held in pc.jks.
  Program({"openssl", "x509", "-req", "-in", dir_ / "pc.csr", "-CA", ca, "-CAkey", ca_key,
           "-CAcreateserial", "-out", cer, "-days", "1"});
  // The server certificate comes first and its issuer second. Writing the text back to pc.cer
  // replaces the lone certificate at the path cer_path points to, so the import receives the whole
  // chain.
  std::string chain = *base::ReadFile(cer) + *base::ReadFile(ca);
  dir_.Write("pc.cer", chain);
  json::object extra{{"domain", "pc.example.com"},
                     {"application_password", password},
                     {"keystore_path", dir_ / "pc.jks"},
                     {"cer_path", cer}};
  std::string log;
  ASSERT_EQ(RunKeytool("papercut-phase2.yaml", "keytool_import_args", extra, &log), 0) << log;
  base::ProcessOptions o;
  // With -storepass:env keytool takes the password from the variable PW, so its special characters
  // need no quoting. Opening the keystore this way also shows that the playbooks set exactly this
  // password.
  o.argv = {"keytool", "-list",          "-v", "-keystore", dir_ / "pc.jks", "-alias",
            "server",  "-storepass:env", "PW"};
  o.env_add = {"PW=" + password};
  o.combine_output = true;
  auto r = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(r && r->success()) << (r ? r->stdout_text : "");
  // A newly generated key entry holds one self-signed certificate. A length of 2 shows that the
  // import replaced it with the server certificate and its CA, instead of adding a separate
  // trusted entry.
  EXPECT_NE(r->stdout_text.find("Certificate chain length: 2"), std::string::npos)
      << r->stdout_text;
}

}  // namespace
}  // namespace tarnwick::deployment

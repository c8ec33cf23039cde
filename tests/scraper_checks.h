// What the scrapers make of a text: promtool and the Python client's
// parser, run on a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

inline std::string write_temp(const std::string &text)
{
	char path[] = "/tmp/zel_names_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
	close(fd);
	return path;
}

inline std::string run(const std::string &cmd, int *status)
{
	std::string out;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	if (!p) {
		*status = -1;
		return out;
	}
	char buf[512];
	for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
		out.append(buf, n);
	int rc = pclose(p);
	*status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
	return out;
}

// promtool parses the text; its lint remarks (exit 3) are style, not errors.
inline void expect_promtool_accepts(const std::string &file, const std::string &what)
{
	int status;
	std::string out = run("promtool check metrics < " + file, &status);
	EXPECT_TRUE(status == 0 || status == 3) << what << ": promtool exit " << status << "\n" << out;
	EXPECT_EQ(out.find("error while linting"), std::string::npos) << what << "\n" << out;
	EXPECT_EQ(out.find("parsing error"), std::string::npos) << what << "\n" << out;
}

// The Python client decodes the body as strict UTF-8 and parses every
// family; prints the number of samples.
inline void expect_python_accepts(const std::string &file, const std::string &what)
{
	int status;
	std::string out = run("/usr/bin/python3 -c 'import sys\n"
	                      "from prometheus_client.parser import text_string_to_metric_families\n"
	                      "text = open(sys.argv[1], \"rb\").read().decode(\"utf-8\")\n"
	                      "print(sum(len(f.samples) for f in text_string_to_metric_families(text)))' " +
	                              file,
	                      &status);
	EXPECT_EQ(status, 0) << what << ": Python parser\n" << out;
}

// promtool refuses the text with this complaint and nothing worse.
inline void expect_promtool_refuses(const std::string &file, const char *complaint,
                             const std::string &what)
{
	int status;
	std::string out = run("promtool check metrics < " + file, &status);
	EXPECT_EQ(status, 1) << what << "\n" << out;
	EXPECT_NE(out.find(complaint), std::string::npos) << what << "\n" << out;
}

inline void expect_scrapers_accept(const std::string &text, const std::string &what,
                            const char *promtool_error = nullptr)
{
	std::string file = write_temp(text);
	if (promtool_error)
		expect_promtool_refuses(file, promtool_error, what);
	else
		expect_promtool_accepts(file, what);
	expect_python_accepts(file, what);
	unlink(file.c_str());
}

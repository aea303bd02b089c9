// Runs a test body in a child process, so that it starts from the
// library's static state as the program starts (the models reader keeps
// the installation directory once found). Failures in the child are
// printed by the child and fail the parent's test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

template <class Body>
void run_isolated(Body body)
{
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0) << "fork failed";
	if (pid == 0) {
		body();
		fflush(stdout);
		// exit, not _exit: the leak checker of sanitizer builds runs then
		exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status)) << "isolated body died, status " << status;
	EXPECT_EQ(WEXITSTATUS(status), 0) << "isolated body failed (its failures are above)";
}

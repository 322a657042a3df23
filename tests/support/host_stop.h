// A job that a test runs directly, given a claim on the activity as start_update gives one, so
// that a stop by the host reaches it as the stop exports reach an update: through the activity.
#pragma once

#include <gtest/gtest.h>

#include "activity/activity.h"
#include "update/update_job.h"

class HostStop {
public:
    explicit HostStop(CUpdateJob& job) : job_(job) {
        job_.ticket = activity::claim(activity::Kind::update);
        EXPECT_NE(job_.ticket, 0u) << "another activity holds the claim";
    }
    ~HostStop() {
        activity::release(job_.ticket);
        job_.ticket = 0;
    }
    HostStop(const HostStop&) = delete;
    HostStop& operator=(const HostStop&) = delete;

    // What stop_update does to a running update.
    void stop() const { EXPECT_TRUE(activity::stop(true, false)) << "the stop did not reach the job"; }

private:
    CUpdateJob& job_;
};

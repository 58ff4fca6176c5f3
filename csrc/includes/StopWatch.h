// Wall-clock interval timer on CLOCK_MONOTONIC, used to time GEMM candidates.
#pragma once

#include <time.h>

class Stopwatch {
private:
    double m_total_time;
    timespec m_start_time{};
    bool m_is_started;

public:
    Stopwatch() { Reset(); }

    void Reset()
    {
        m_total_time = 0.0;
        m_is_started = false;
    }

    void Start()
    {
        clock_gettime(CLOCK_MONOTONIC, &m_start_time);
        m_is_started = true;
    }

    void Restart()
    {
        Reset();
        Start();
    }

    void Stop()
    {
        if (m_is_started) {
            timespec end_time;
            clock_gettime(CLOCK_MONOTONIC, &end_time);
            m_total_time += static_cast<double>(end_time.tv_sec - m_start_time.tv_sec) +
                            static_cast<double>(end_time.tv_nsec - m_start_time.tv_nsec) / 1e9;
            m_is_started = false;
        }
    }

    // Total time so far; a running interval is folded in and keeps running.
    double GetTimeInSeconds()
    {
        if (m_is_started) {
            Stop();
            Start();
        }
        return m_total_time;
    }
};

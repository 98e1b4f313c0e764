/*
 * Runs every read on one background thread. queue stores a job's callback under a fresh ticket and
 * appends the job; readerLoop takes jobs in that order, reads the file or bytes, and posts the
 * result to the main loop. There deliver hands the result to whatever callback is still stored
 * under the ticket. One mutex guards the queue, the callbacks, the running job's ticket and cancel
 * flag, and the closed and stopping flags. Cancelling needs both of its steps: removing the
 * callback makes deliver drop a result already posted, and setting the cancel flag stops a read
 * under way and keeps its result from being posted.
 */
#include "attach/reader.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "attach/picture.h"
#include "util/mainloop.h"

namespace attach {
namespace {

struct Job {
    ReadTicket ticket = 0;
    bool fromBytes = false;
    bool convert = false;  // bytes of a picture to be made a PNG first
    std::string path;      // or the name of the bytes
    std::string bytes;
    // Each job gets its own flag. While the job runs it is also held as currentCancel, so
    // CancelRead and StopReading can set it from another thread.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct Reader {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> waiting;
    // The callbacks of reads not yet delivered, by ticket.
    std::map<ReadTicket, FnAttached> callbacks;
    // Ticket of the job the thread is running, 0 when idle; CancelRead compares against it to
    // reach currentCancel.
    ReadTicket current = 0;
    std::shared_ptr<std::atomic<bool>> currentCancel;
    // Pre-incremented in queue, so the first ticket is 1 and 0 keeps meaning none.
    ReadTicket lastTicket = 0;
    bool closed = false;
    // Makes readerLoop return. StopReading clears it after the join so that a thread started later
    // does not quit at once. New reads are refused by closed, not by this.
    bool stopping = false;
    std::thread thread;
};

// Reached by deliveries that may still run while the program's static objects are torn down:
// it is never destroyed.
Reader& reader() {
    static Reader* const r = new Reader;
    return *r;
}

// Main loop: hands the result to its read's callback, unless that read was cancelled.
void deliver(ReadTicket ticket, ReadResult result) {
    // The callback is taken out under the lock and run after the lock is released, so it may
    // itself queue or cancel reads without locking the mutex twice.
    FnAttached done;
    {
        Reader& r = reader();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.callbacks.find(ticket);
        // No callback: the read was cancelled, or reading stopped, after the result was posted, so
        // the result is dropped.
        if (it == r.callbacks.end()) return;
        done = std::move(it->second);
        r.callbacks.erase(it);
    }
    if (done) done(std::move(result));
}

void readerLoop() {
    Reader& r = reader();
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(r.lock);
            // The predicate guards against spurious wakeups; stopping is tested first so the
            // thread quits even with jobs queued.
            r.wake.wait(guard, [&r] { return r.stopping || !r.waiting.empty(); });
            if (r.stopping) return;
            job = std::move(r.waiting.front());
            r.waiting.pop_front();
            // Set in the same locked step that takes the job, so CancelRead always finds the job
            // either in waiting or as current.
            r.current = job.ticket;
            r.currentCancel = job.cancel;
        }
        ReadResult result;
        try {
            if (job.convert) {
                std::string png;
                if (util::Error error = PictureAsPng(job.bytes, &png, job.cancel.get())) {
                    // A picture that does not convert is refused under the job's name and never
                    // reaches FromBytes.
                    result.Error = RefusalLine(job.path, *error);
                } else {
                    result = FromBytes(job.path, std::move(png), job.cancel.get());
                }
            } else if (job.fromBytes) {
                result = FromBytes(job.path, std::move(job.bytes), job.cancel.get());
            } else {
                result = Read(job.path, job.cancel.get());
            }
        } catch (const std::exception& e) {
            // Out of memory for a large file: that file is refused, the reader goes on.
            result = ReadResult{};
            result.Error =
                RefusalLine(job.path, std::string("it could not be read (") + e.what() + ")");
        }
        {
            std::lock_guard<std::mutex> guard(r.lock);
            r.current = 0;
            r.currentCancel.reset();
        }
        // A cancelled job posts nothing; its callback was already removed by CancelRead or
        // StopReading.
        if (job.cancel->load()) continue;
        // The posted function carries only a pointer, so copying it never copies the result.
        auto shared = std::make_shared<ReadResult>(std::move(result));
        const ReadTicket ticket = job.ticket;
        util::ToMainLoop([ticket, shared] { deliver(ticket, std::move(*shared)); });
    }
}

ReadTicket queue(Job job, FnAttached done) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.lock);
    // After StopReading this returns 0, and done is destroyed unrun when this returns.
    if (r.closed) return 0;
    job.ticket = ++r.lastTicket;
    // The callback is stored before the job is visible to the thread, so deliver finds it unless
    // the read is cancelled.
    r.callbacks.emplace(job.ticket, std::move(done));
    const ReadTicket ticket = job.ticket;
    r.waiting.push_back(std::move(job));
    // Started with the first read; once StopReading has moved the thread out, the next read starts
    // a new one.
    if (!r.thread.joinable()) r.thread = std::thread(readerLoop);
    r.wake.notify_one();
    return ticket;
}

}  // namespace

ReadTicket ReadAsync(const std::string& path, FnAttached done) {
    Job job;
    job.path = path;
    return queue(std::move(job), std::move(done));
}

ReadTicket FromBytesAsync(const std::string& name, std::string bytes, FnAttached done) {
    Job job;
    job.fromBytes = true;
    job.path = name;
    job.bytes = std::move(bytes);
    return queue(std::move(job), std::move(done));
}

ReadTicket PictureAsync(const std::string& name, std::string bytes, FnAttached done) {
    Job job;
    job.fromBytes = true;
    job.convert = true;
    job.path = name;
    job.bytes = std::move(bytes);
    return queue(std::move(job), std::move(done));
}

void CancelRead(ReadTicket ticket) {
    // The removed callback and job are destroyed when this function returns, after the lock is
    // released.
    FnAttached dropped;
    Job droppedJob;
    {
        Reader& r = reader();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.callbacks.find(ticket);
        if (it != r.callbacks.end()) {
            dropped = std::move(it->second);
            r.callbacks.erase(it);
        }
        for (auto j = r.waiting.begin(); j != r.waiting.end(); ++j) {
            if (j->ticket != ticket) continue;
            droppedJob = std::move(*j);
            r.waiting.erase(j);
            break;
        }
        // A job already taken is only flagged: the read stops at its next check and readerLoop
        // then posts nothing.
        if (r.current == ticket && r.currentCancel) r.currentCancel->store(true);
    }
}

size_t ReadsPending() {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.lock);
    // Counts stored callbacks, so a read whose result is posted but not yet delivered still
    // counts.
    return r.callbacks.size();
}

void StopReading() {
    Reader& r = reader();
    std::map<ReadTicket, FnAttached> dropped;
    std::deque<Job> droppedJobs;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.closed = true;
        r.stopping = true;
        if (r.currentCancel) r.currentCancel->store(true);
        // Callbacks and jobs are swapped out and destroyed when the function returns, outside the
        // lock.
        dropped.swap(r.callbacks);
        droppedJobs.swap(r.waiting);
        // The thread is moved out and joined without the lock held, since readerLoop needs the
        // lock to see stopping.
        thread = std::move(r.thread);
    }
    r.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> guard(r.lock);
    // closed stays set until StartReading.
    r.stopping = false;
}

void StartReading() {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.lock);
    r.closed = false;
}

}  // namespace attach

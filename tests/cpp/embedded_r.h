// An embedded R for the C++ tests and benchmarks, so that the library's host
// services (transient allocation, errors, evaluation) are R's own.
#ifndef QUORVAN_TEST_EMBEDDED_R_H
#define QUORVAN_TEST_EMBEDDED_R_H

#include <string>

// Starts R once per process (later calls do nothing).
void start_embedded_r();

// Evaluates R code in the global environment. Returns true on success; on an
// R error returns false and stores R's message in *error when given.
bool eval_r(const std::string &code, std::string *error = nullptr);

// Runs body(data) with R errors caught, as R's tryCatch would. Returns "" when
// body returned normally, else the message of the R error that ended it (body
// must then keep nothing with a destructor alive: the error jumps over it).
std::string catch_r_error(struct SEXPREC *(*body)(void *), void *data);

// The value bound to name in R's global environment.
struct SEXPREC *r_global(const char *name);

// Depth of R's protection stack: the index the next protected object gets.
int protect_depth();

// Marks R's transient allocation stack and releases everything allocated
// since when it goes out of scope, as R does when a .C call returns.
class TransientScope {
public:
    TransientScope();
    ~TransientScope();
    TransientScope(const TransientScope &) = delete;
    TransientScope &operator=(const TransientScope &) = delete;

private:
    void *mark_;
};

#endif

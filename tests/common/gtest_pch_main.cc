// The owner of the tests' precompiled GoogleTest headers: it is never run.
int main() { return 0; }

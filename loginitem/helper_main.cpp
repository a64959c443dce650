// The login-item helper: started at login, starts the main program.
int main() {
    return 0;
}

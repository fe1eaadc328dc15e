// Further members of AppDelegate used by the capture window and its actions (included inside the
// class body of AppDelegate).

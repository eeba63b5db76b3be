// Inside the web view folder: what the root-window registry calls on a web
// view's host widget.
#pragma once

typedef struct _GtkWidget GtkWidget;

// The top-level window around `host` moved or changed size: the web view
// whose host it is, when it has its WebKit view, is told. Hosts that hold
// no web view are skipped. GUI thread.
void web_view_host_parent_moved(GtkWidget* host);

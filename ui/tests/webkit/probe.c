/* Loads the page in WebKitGTK, the engine of the desktop program, with a
 * stand-in bridge object injected at document start the way the desktop
 * shell injects the real one. Feeds it a few downloads and a VPN warning,
 * prints what the page shows as one JSON line and saves a snapshot.
 * Built and run on demand by check.sh; not part of run.sh. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
/* Defines window.external as a frozen object. Each of its methods records its name and arguments
   in window.__calls, then resolves with a canned answer from ans (settings JSON, default-app and
   startup flags, a version string) or with undefined. */
static const char *STUB =
"(function(){var calls=[];var names=['log','logJsError','getSettings','saveSettings','Search','AddTorrent','StopTorrent','IsDefaultApp','IsStartupApp','GetCurrentVersion','OpenFileDefault'];"
"var ans={getSettings:JSON.stringify({downloadFolder:'/home/ada/Downloads/FennTorrents',downloadSpeed:0,uploadSpeed:0,enableSystemTray:true,enableVPNTraffic:false,shouldSetDefaultApp:true,lastCheckForUpdate:0,updateInterval:86400,openTorrentsFolder:'/home/ada',shouldConfirmTorrentAdd:true}),IsDefaultApp:true,IsStartupApp:false,GetCurrentVersion:'2.4.1'};"
"var ext={};names.forEach(function(n){ext[n]=function(){calls.push([n].concat(Array.prototype.slice.call(arguments)));return Promise.resolve(ans[n]);};});"
"Object.defineProperty(window,'external',{value:Object.freeze(ext)});window.__calls=calls;})();";
/* Five UpdateDownloads calls give rows for a paused (i==2), an errored (i==3) and a completed
   (i==4) download, each with a zero-padded 40-character hash. The <b> in the names lets the
   report's bold count show whether names were inserted as markup. */
static const char *SCENARIO =
"GetAndDrawFeaturedContent();"
"for (var i=0;i<5;i++) UpdateDownloads(JSON.stringify([{id:String(i),hash:String(i).padStart(40,'0'),name:'Download <b>'+i+'</b>',size:1e9,percent:i*20,paused:i==2,completed:i==4,downSpeed:123456,upSpeed:2000,eta:'2m 5s',peers:4,seeders:2,leechers:2,ratio:'0.10',error:i==3?'tracker error':''}]));"
"ShowTotalSpeeds('{\"totalDownloadSpeed\":1234567,\"totalUploadSpeed\":8900}');"
"ShowVPNWarning();";
/* Reports whether the root carries the ready class, the visible rows, the b elements in #dl-list,
   whether the VPN banner shows, and every bridge call. */
static const char *REPORT =
"JSON.stringify({ready:document.documentElement.classList.contains('ready'),rows:document.querySelectorAll('.dl-row:not([hidden])').length,bold:document.querySelectorAll('#dl-list b').length,banner:!document.getElementById('vpn-banner').hidden,calls:window.__calls})";
static GtkWidget *view; static const char *out;
/* Ends the main loop whether or not the snapshot worked, so main returns; the PNG goes to the path
   given on the command line. */
static void snap_done(GObject *o, GAsyncResult *r, gpointer d){ GError *e=NULL; cairo_surface_t *s=webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o),r,&e); if(s){cairo_surface_write_to_png(s,out);} else printf("snapshot failed: %s\n", e->message); gtk_main_quit(); }
/* Prints the report as one line and only then asks for the snapshot, so the image shows the state
   that was reported. */
static void report_done(GObject *o, GAsyncResult *r, gpointer d){ GError *e=NULL; JSCValue *v=webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o),r,&e); if(v){ char *s=jsc_value_to_string(v); printf("%s\n",s); g_free(s);} else printf("report failed: %s\n", e->message);
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view),WEBKIT_SNAPSHOT_REGION_VISIBLE,WEBKIT_SNAPSHOT_OPTIONS_NONE,NULL,snap_done,NULL);}
/* Returning FALSE makes the timeout fire once. */
static gboolean later(gpointer d){ webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view),REPORT,-1,NULL,NULL,NULL,report_done,NULL); return FALSE; }
/* Only the finished load event matters. The scenario runs then, and the report waits 1500 ms for
   the page to react. */
static void loaded(WebKitWebView *w, WebKitLoadEvent ev, gpointer d){ if(ev!=WEBKIT_LOAD_FINISHED) return; webkit_web_view_evaluate_javascript(w,SCENARIO,-1,NULL,NULL,NULL,NULL,NULL); g_timeout_add(1500,later,NULL); }
/* Needs the page URL and the output path; out is set before the loop starts because the snapshot
   callback reads it. */
int main(int argc,char**argv){ if(argc<3){fprintf(stderr,"usage: probe PAGE-URL OUT.png\n");return 2;} gtk_init(&argc,&argv); out=argv[2];
  GtkWidget *win=gtk_window_new(GTK_WINDOW_TOPLEVEL); gtk_window_set_default_size(GTK_WINDOW(win),1100,700);
  WebKitUserContentManager *m=webkit_user_content_manager_new();
  /* Injecting into the top frame at document start makes window.external exist before any page
     script reads it. */
  webkit_user_content_manager_add_script(m, webkit_user_script_new(STUB, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL));
  view=webkit_web_view_new_with_user_content_manager(m);
  /* Console messages go to standard output, so page errors print next to the JSON line. */
  WebKitSettings *st=webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)); webkit_settings_set_enable_write_console_messages_to_stdout(st,TRUE);
  gtk_container_add(GTK_CONTAINER(win),view); g_signal_connect(view,"load-changed",G_CALLBACK(loaded),NULL);
  gtk_widget_show_all(win); webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),argv[1]); gtk_main(); return 0; }

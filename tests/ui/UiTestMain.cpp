// The views' test program: one QGuiApplication for every test, on the X display when there is
// one (the tests that need it skip otherwise), drawn by Qt Quick's software renderer so that
// windows can be grabbed on any X server.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdlib>

#include "Tovrand/Displays/Linux/X11Connection.h"
#include "TovrandKit/Testing/RequiredServices.h"

int main(int argc, char** argv) {
  ombrel::initializeXlib();
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", ombrel::testing::displayMissing() ? "offscreen" : "xcb", 1);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}

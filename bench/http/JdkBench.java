package bench;

import com.sun.net.httpserver.HttpServer;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.Executors;

/**
 * The comparison's page through the JDK's own com.sun.net.httpserver, with a fixed pool of one
 * thread a processor, on 127.0.0.1 and the port of the first argument (0: a free one). Prints
 * "port N" once it listens.
 */
public final class JdkBench {
  private JdkBench() {}

  public static void main(String[] args) throws Exception {
    HttpServer server =
        HttpServer.create(new InetSocketAddress("127.0.0.1", Integer.parseInt(args[0])), 1024);
    server.createContext("/render/BenchRenderer", exchange -> {
      byte[] page = BenchPage.page(BenchPage.nameOf(exchange.getRequestURI().getRawQuery()))
          .getBytes(StandardCharsets.UTF_8);
      exchange.getResponseHeaders().set("Content-Type", "text/html; charset=utf-8");
      exchange.sendResponseHeaders(200, page.length);
      try (OutputStream out = exchange.getResponseBody()) {
        out.write(page);
      }
    });
    server.setExecutor(Executors.newFixedThreadPool(Runtime.getRuntime().availableProcessors()));
    server.start();
    System.out.println("port " + server.getAddress().getPort());
    System.out.flush();
  }
}

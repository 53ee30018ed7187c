import com.ardenwick.tolbry.ServiceCommand;
import io.netty.bootstrap.Bootstrap;
import io.netty.bootstrap.ServerBootstrap;
import io.netty.channel.Channel;
import io.netty.channel.ChannelHandler;
import io.netty.channel.ChannelHandlerContext;
import io.netty.channel.ChannelInitializer;
import io.netty.channel.EventLoopGroup;
import io.netty.channel.SimpleChannelInboundHandler;
import io.netty.channel.nio.NioEventLoopGroup;
import io.netty.channel.socket.SocketChannel;
import io.netty.channel.socket.nio.NioServerSocketChannel;
import io.netty.channel.socket.nio.NioSocketChannel;
import io.netty.handler.codec.LineBasedFrameDecoder;
import io.netty.handler.codec.string.StringDecoder;
import io.netty.handler.codec.string.StringEncoder;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;

/**
 * A Netty server on a loopback port that answers each line in capitals, started
 * in Init and shut down in Exit: each command connects a Netty client, sends a
 * line and checks the answer.
 */
public class NettyEcho {
  private EventLoopGroup boss;
  private EventLoopGroup workers;
  private EventLoopGroup clients;
  private Channel server;
  private int port;
  private final AtomicLong next = new AtomicLong();
  // What last made the server close a connection; null while nothing did.
  private volatile Throwable serverFailure;

  /** Lines in and out of a connection, as UTF-8, to a handler from {@code handler}. */
  private static ChannelInitializer<SocketChannel> lines(Supplier<ChannelHandler> handler) {
    return new ChannelInitializer<SocketChannel>() {
      @Override
      protected void initChannel(SocketChannel channel) {
        channel.pipeline().addLast(new LineBasedFrameDecoder(256),
            new StringDecoder(StandardCharsets.UTF_8), new StringEncoder(StandardCharsets.UTF_8),
            handler.get());
      }
    };
  }

  /** The server's side of a connection. */
  private final class Answer extends SimpleChannelInboundHandler<String> {
    @Override
    protected void channelRead0(ChannelHandlerContext context, String line) {
      context.writeAndFlush(line.toUpperCase(Locale.ROOT) + "\n");
    }

    @Override
    public void exceptionCaught(ChannelHandlerContext context, Throwable cause) {
      serverFailure = cause;
      context.close();
    }
  }

  /** A client's side: the first line it gets completes {@code answer}. */
  private final class Question extends SimpleChannelInboundHandler<String> {
    final CompletableFuture<String> answer = new CompletableFuture<>();

    @Override
    protected void channelRead0(ChannelHandlerContext context, String line) {
      answer.complete(line);
    }

    @Override
    public void exceptionCaught(ChannelHandlerContext context, Throwable cause) {
      answer.completeExceptionally(cause);
      context.close();
    }

    @Override
    public void channelInactive(ChannelHandlerContext context) {
      Throwable failure = serverFailure;
      answer.completeExceptionally(failure != null ? failure
          : new IOException("the server closed the connection without an answer"));
    }
  }

  public boolean Init() throws InterruptedException {
    boss = new NioEventLoopGroup(1);
    workers = new NioEventLoopGroup(2);
    clients = new NioEventLoopGroup(2);
    server = new ServerBootstrap().group(boss, workers).channel(NioServerSocketChannel.class)
        .childHandler(lines(Answer::new)).bind("127.0.0.1", 0).sync().channel();
    port = ((InetSocketAddress) server.localAddress()).getPort();
    return true;
  }

  public boolean Command() throws InterruptedException, TimeoutException {
    String line = "ping-" + next.incrementAndGet();
    Question question = new Question();
    Channel client = new Bootstrap().group(clients).channel(NioSocketChannel.class)
        .handler(lines(() -> question)).connect("127.0.0.1", port).sync().channel();
    String got;
    try {
      client.writeAndFlush(line + "\n").sync();
      got = question.answer.get(5, TimeUnit.SECONDS);
    } catch (ExecutionException e) {
      throw new IllegalStateException("no answer to " + line, e.getCause());
    } finally {
      client.close().sync();
    }
    if (!got.equals(line.toUpperCase(Locale.ROOT))) {
      ServiceCommand.current().setError("sent " + line + ", got " + got, 1, "");
      return false;
    }
    return true;
  }

  public boolean Exit() throws InterruptedException {
    server.close().sync();
    // No quiet period: no task comes any more. A group's threads have ended
    // when its termination future is done.
    EventLoopGroup[] groups = {boss, workers, clients};
    for (EventLoopGroup group : groups) {
      group.shutdownGracefully(0, 5, TimeUnit.SECONDS);
    }
    for (EventLoopGroup group : groups) {
      group.terminationFuture().sync();
    }
    return true;
  }
}
